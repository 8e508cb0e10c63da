// The environment every child process of the store gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::detail {

// The child's environment from the parent's "NAME=VALUE" entries:
//   - LC_ALL=C and no LANGUAGE, so that the git messages the store matches
//     ("already exists", "Repository not found") are never translated;
//   - none of the variables that point git at another repository, index,
//     object store or namespace (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ...,
//     git's own `rev-parse --local-env-vars` list and GIT_NAMESPACE): a store
//     running inside a hook of the user's project would otherwise read and
//     write the project's repository instead of its own;
//   - none of the author and committer variables (GIT_AUTHOR_NAME, ...), which
//     would override the identity the store gives its commits;
//   - nothing that makes git or ssh wait for a person: no askpass program
//     (GIT_ASKPASS empty, which git takes over core.askPass and SSH_ASKPASS;
//     SSH_ASKPASS left out and SSH_ASKPASS_REQUIRE=never for ssh), no
//     terminal prompt (GIT_TERMINAL_PROMPT=0), no credential manager window
//     (GCM_INTERACTIVE=never); keys, an ssh agent and stored credentials
//     still work;
//   - then `extra`, "NAME=VALUE" entries that replace any of the same name.
// Everything else is passed through in its order.
std::vector<std::string> child_environment(const std::vector<std::string_view>& parent,
                                           const std::vector<std::string>& extra = {});

// Whether the child environment leaves out the parent's variable `name`
// (it may set one of its own under that name).
bool is_scrubbed_variable(std::string_view name) noexcept;

// What the store adds for its own git commands, beside child_environment():
// the store's settings for every command, as configuration given in the
// environment (GIT_CONFIG_COUNT/KEY/VALUE, above every configuration file):
// no automatic maintenance (gc.auto=0, maintenance.auto=false), which would
// run in the foreground of a commit. A command on the store's repositories
// that does not talk to a remote (`local`) also reads no configuration but
// the repository's own: no global or system file, and neither the user's
// default ignore rules nor attributes (core.excludesFile and
// core.attributesFile empty), so no setting of the user's changes what it
// does or prints. A command that talks to a remote keeps the user's
// configuration for the transport: credentials, proxies, URL rewrites,
// core.sshCommand, read from wherever the user keeps it (GIT_CONFIG_GLOBAL,
// GIT_CONFIG_SYSTEM and GIT_CONFIG_NOSYSTEM pass through child_environment();
// a local command's entries here replace them).
std::vector<std::string> store_environment(bool local);

}  // namespace kiv::detail
