// The unit tests see git as a fresh machine does: no global or system
// configuration, so nothing (an identity, hooks, a default branch name) leaks
// in from the developer's own setup and changes what a test proves.

#include <cstdlib>

namespace {

const bool hermetic_git = [] {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return true;
}();

}  // namespace
