// kiv-store sync enable and sync disable: sync turned on with a remote, or
// off, and what that changed.
#include "commands.hpp"

#include <iostream>

#include "kiv/status.hpp"
#include "output.hpp"
#include "report.hpp"

namespace kiv::tool {
namespace {

// Absent values read as the word "none"; present ones go through printable before being shown.
std::string shown_or_none(const std::optional<std::string>& value) {
  return value ? printable(*value) : std::string("none");
}

// Each of state, remote and origin becomes a before/after pair, with absent URLs as JSON null;
// remote_checked records whether check_remote was asked and answered first.
Json switch_json(const SyncSwitch& change, bool checked) {
  Json out = document();
  out["state"] = {{"before", std::string(sync_state_name(change.before.state))},
                  {"after", std::string(sync_state_name(change.after.state))}};
  out["remote"] = {{"before", or_null(change.before.remote_url)},
                   {"after", or_null(change.after.remote_url)}};
  out["origin"] = {{"before", or_null(change.origin_before)},
                   {"after", or_null(change.origin_after)}};
  out["remote_checked"] = checked;
  return out;
}

void print_switch(const SyncSwitch& change) {
  std::cout << "sync    " << sync_state_name(change.before.state) << " -> "
            << sync_state_name(change.after.state) << '\n';
  // The remote line shows an arrow only when the URL changed, else the one URL followed by
  // "(kept)".
  if (change.before.remote_url != change.after.remote_url) {
    std::cout << "remote  " << shown_or_none(change.before.remote_url) << " -> "
              << shown_or_none(change.after.remote_url) << '\n';
  } else {
    std::cout << "remote  " << shown_or_none(change.after.remote_url) << " (kept)\n";
  }
  // Three origin cases: changed (shown as before -> after), unchanged and set, or still unset.
  if (change.origin_before != change.origin_after) {
    std::cout << "origin  " << shown_or_none(change.origin_before) << " -> "
              << shown_or_none(change.origin_after) << " (shared by every worktree)\n";
  } else if (change.origin_after) {
    std::cout << "origin  " << printable(*change.origin_after) << " (left as it is)\n";
  } else {
    std::cout << "origin  none yet (each worktree gets it when it is next used)\n";
  }
}

}  // namespace

int run_sync_enable(const Context& context, const std::string& url, bool check) {
  if (const auto stop = home_missing()) return *stop;
  // The remote is asked before enable_sync is called, so one that does not answer leaves the
  // settings untouched and returns kAttention.
  if (check) {
    if (const auto answer = check_remote(url); !answer) {
      error_line("the remote " + quoted_form(url) +
                 " does not answer: " + words(full_text(answer.error()), context.verbose) +
                 "; sync left as it is (--no-check enables it anyway)");
      return kAttention;
    }
  }
  const auto change = enable_sync(url);
  if (!change) {
    error_line(change.error().message());
    return kAttention;
  }
  if (context.json) {
    print_json(switch_json(*change, check));
  } else {
    // Printed only when the check ran, since reaching here with check set means the remote
    // answered.
    if (check) std::cout << "the remote answers\n";
    print_switch(*change);
  }
  return kOk;
}

int run_sync_disable(const Context& context) {
  if (const auto stop = home_missing()) return *stop;
  const auto change = disable_sync();
  if (!change) {
    error_line(change.error().message());
    return kAttention;
  }
  if (context.json) {
    // Disabling never calls check_remote, so remote_checked is always false here.
    print_json(switch_json(*change, false));
  } else {
    print_switch(*change);
  }
  return kOk;
}

}  // namespace kiv::tool
