// Links against the installed library through the one public header.
#include <kiv/store.hpp>

#include <iostream>

int main() {
  std::cout << kiv::branch_name(kiv::TrackedKind::Agent, "tovan") << '\n';
  return kiv::is_valid_id("tovan") ? 0 : 1;
}
