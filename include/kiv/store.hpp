// <kiv/store.hpp> - kiv's tracked store: every agent's files in a linked
// worktree of one shared bare git repository under the user's home, payloads
// recorded as commits with provenance trailers, and an optional sync of each
// new commit to a remote.
//
// Include this header to get the whole store in namespace kiv:
//   kiv/io_error.hpp  IoError, the I/O error of every layer
//   kiv/owlery.hpp    home root, layout, write_atomic, the settings file
//   kiv/git.hpp       run_git / capture_git, the provenance stamp
//   kiv/sync.hpp      the post-commit sync, its health record, rebase recovery
//   kiv/tracked.hpp   TrackedError, worktrees, payload commits, migration
//   kiv/status.hpp    members, worktree status, sync on request, resume, repair
//   kiv/types.hpp     the agent info record and its JSON form
#pragma once

#include "kiv/git.hpp"
#include "kiv/io_error.hpp"
#include "kiv/owlery.hpp"
#include "kiv/status.hpp"
#include "kiv/sync.hpp"
#include "kiv/tracked.hpp"
#include "kiv/types.hpp"
