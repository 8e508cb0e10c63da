// The store's own read-modify-write updates of the sync section.
#pragma once

#include <functional>

#include "kiv/owlery.hpp"

namespace kiv::detail {

inline void update_sync_settings(const std::function<void(SyncSettings&)>& change) {
  SyncSettings settings = load_sync_settings();
  change(settings);
  static_cast<void>(save_sync_settings(settings));
}

}  // namespace kiv::detail
