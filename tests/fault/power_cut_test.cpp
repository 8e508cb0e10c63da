// Power cuts during payload commits and their syncs. A worker commits
// payloads with power_cut_shim preloaded, which records every file the
// worker and its gits create, fill, rename, link, remove and flush under the
// home. From that record the harness builds each state of the disk a power
// cut could leave, on the model of a file system that journals metadata in
// order and writes file data late (ext4's default, XFS):
//   - renames, links, removals and new directories reach the disk in the
//     order they were made; a cut keeps every one before the last flush and
//     any prefix of those after it (each prefix is a state);
//   - a file's bytes are on the disk once the file was flushed (fsync,
//     fdatasync), or written out (sync_file_range) and then followed by any
//     flush; a cut loses the rest, also under a name whose rename it kept
//     (the state "data lost": an object or a ref file empty, an index
//     short), or keeps them (the state "data kept");
//   - a flush of anything (a file, a directory, the file system) commits
//     every earlier metadata change, as a journal commit does.
// Each distinct state is laid out at the home's own path, the remote put
// back as it was at the end (it is another machine), and the store is asked
// to repair what it finds; then every payload whose commit_agent_payload
// had returned before the cut must be on the agent's branch, `git fsck`
// must be clean, and the next payload commit must succeed.
//
// KIV_POWER_CUT_IGNORE_FLUSHES=1 builds the states as if nothing had been
// flushed (what git and the store did before they flushed): payloads are
// then lost, which shows that the harness sees what it is for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/repo_fixtures.hpp"
#include "common/test_support.hpp"
#include "kiv/status.hpp"
#include "kiv/store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAgent = "pc";

// One record of the shim's log.
struct Op {
  std::string kind;
  std::string a;
  std::string b;
  std::string data;
};

std::vector<Op> read_log(const fs::path& log) {
  const std::string text = testing::slurp(log);
  std::vector<Op> ops;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string head = text.substr(at, end - at);
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const auto tab = head.find('\t', start);
      fields.push_back(head.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() != 4) testing::stop_case("bad record in the shim's log: " + head);
    const std::size_t size = std::stoul(fields[3]);
    ops.push_back({fields[0], fields[1], fields[2], text.substr(end + 1, size)});
    at = end + 1 + size;
  }
  return ops;
}

bool is_namespace_op(const std::string& kind) {
  return kind == "create" || kind == "rename" || kind == "link" || kind == "unlink" ||
         kind == "mkdir" || kind == "rmdir";
}

// A state of the disk: every file's path and bytes, and every directory.
struct DiskState {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::vector<std::string> returned;  // payloads whose call had returned

  [[nodiscard]] std::size_t key() const {
    std::size_t h = 0;
    const auto mix = [&h](std::string_view s) { h = h * 1099511628211ull ^ std::hash<std::string_view>{}(s); };
    for (const auto& [path, bytes] : files) {
      mix(path);
      mix(bytes);
    }
    for (const auto& dir : dirs) mix(dir);
    return h;
  }
};

// Replays the record up to a cut and builds the disk states it may leave.
class Model {
 public:
  Model(const DiskState& baseline, std::vector<Op> ops, bool ignore_flushes)
      : baseline_(baseline), ops_(std::move(ops)), ignore_flushes_(ignore_flushes) {}

  [[nodiscard]] std::size_t size() const { return ops_.size(); }

  // The states a cut right after the first `cut` records may leave: every
  // prefix of the unflushed metadata changes (`all_prefixes`; otherwise only
  // none and all of them), each with the unflushed bytes lost and kept.
  [[nodiscard]] std::vector<DiskState> states_at(std::size_t cut, bool all_prefixes) const {
    // The live namespace: path -> inode; inodes' bytes as written and as
    // flushed (std::nullopt: never, a new file comes back empty).
    struct Inode {
      std::string latest;
      std::optional<std::string> durable;
      std::optional<std::string> written_out;
    };
    std::vector<Inode> inodes;
    std::map<std::string, std::size_t> live;
    for (const auto& [path, bytes] : baseline_.files) {
      live[path] = inodes.size();
      inodes.push_back({bytes, bytes, std::nullopt});
    }
    std::vector<const Op*> changes;  // metadata changes, in order
    std::size_t flushed_changes = 0;
    std::vector<std::string> returned = baseline_.returned;
    const auto inode_at = [&](const std::string& path) {
      if (auto found = live.find(path); found != live.end()) return found->second;
      live[path] = inodes.size();
      inodes.push_back({"", std::nullopt, std::nullopt});
      return live[path];
    };
    const auto flush_all = [&] {
      flushed_changes = changes.size();
      for (Inode& inode : inodes) {
        if (inode.written_out) inode.durable = std::exchange(inode.written_out, std::nullopt);
      }
    };
    for (std::size_t i = 0; i < cut; ++i) {
      const Op& op = ops_[i];
      if (op.kind == "returned") {
        returned.push_back(op.a);
      } else if (op.kind == "create") {
        live[op.a] = inodes.size();
        inodes.push_back({"", std::nullopt, std::nullopt});
        changes.push_back(&op);
      } else if (op.kind == "content") {
        inodes[inode_at(op.a)].latest = op.data;
      } else if (op.kind == "fsync") {
        Inode& inode = inodes[inode_at(op.a)];
        inode.latest = op.data;
        if (!ignore_flushes_) {
          inode.durable = op.data;
          flush_all();
        }
      } else if (op.kind == "writeout") {
        Inode& inode = inodes[inode_at(op.a)];
        inode.latest = op.data;
        if (!ignore_flushes_) inode.written_out = op.data;
      } else if (op.kind == "dirsync") {
        if (!ignore_flushes_) flush_all();
      } else if (op.kind == "syncfs") {
        if (!ignore_flushes_) {
          for (Inode& inode : inodes) inode.durable = inode.latest;
          flush_all();
        }
      } else if (op.kind == "rename" || op.kind == "link") {
        const std::size_t inode = inode_at(op.a);
        if (op.kind == "rename") live.erase(op.a);
        live[op.b] = inode;
        changes.push_back(&op);
      } else if (op.kind == "unlink") {
        live.erase(op.a);
        changes.push_back(&op);
      } else if (is_namespace_op(op.kind)) {
        changes.push_back(&op);
      }
    }

    std::vector<DiskState> states;
    std::vector<std::size_t> prefixes;
    if (all_prefixes) {
      for (std::size_t k = flushed_changes; k <= changes.size(); ++k) prefixes.push_back(k);
    } else {
      prefixes = {flushed_changes, changes.size()};
    }
    for (const std::size_t kept : prefixes) {
      // The namespace on the disk: the baseline's, then the kept changes,
      // replayed with the live replay's numbering of inodes (a new number
      // wherever that one made a new inode, in the same order).
      std::map<std::string, std::size_t> names;
      std::set<std::string> dirs = baseline_.dirs;
      std::map<std::string, std::size_t> replay;
      std::size_t numbered = 0;
      for (const auto& [path, bytes] : baseline_.files) {
        replay[path] = numbered;
        names[path] = numbered;
        ++numbered;
      }
      std::size_t change_index = 0;
      const auto replay_inode = [&](const std::string& path) {
        if (auto found = replay.find(path); found != replay.end()) return found->second;
        replay[path] = numbered;
        return numbered++;
      };
      for (std::size_t i = 0; i < cut; ++i) {
        const Op& op = ops_[i];
        const bool change = is_namespace_op(op.kind);
        const bool keep = change && change_index < kept;
        if (op.kind == "create") {
          replay[op.a] = numbered;
          if (keep) names[op.a] = numbered;
          ++numbered;
        } else if (op.kind == "content" || op.kind == "fsync" || op.kind == "writeout") {
          replay_inode(op.a);
        } else if (op.kind == "rename" || op.kind == "link") {
          const std::size_t inode = replay_inode(op.a);
          if (op.kind == "rename") replay.erase(op.a);
          replay[op.b] = inode;
          if (keep) {
            if (op.kind == "rename") names.erase(op.a);
            names[op.b] = inode;
          }
        } else if (op.kind == "unlink") {
          replay.erase(op.a);
          if (keep) names.erase(op.a);
        } else if (op.kind == "mkdir") {
          if (keep) dirs.insert(op.a);
        } else if (op.kind == "rmdir") {
          if (keep) dirs.erase(op.a);
        }
        if (change) ++change_index;
      }
      for (const bool data_kept : {false, true}) {
        DiskState state;
        state.dirs = dirs;
        state.returned = returned;
        for (const auto& [path, inode] : names) {
          const Inode& node = inodes[inode];
          state.files[path] = data_kept ? node.latest : node.durable.value_or("");
        }
        states.push_back(std::move(state));
      }
    }
    return states;
  }

 private:
  DiskState baseline_;
  std::vector<Op> ops_;
  bool ignore_flushes_;
};

DiskState read_tree(const fs::path& root) {
  DiskState state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().native();
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      state.dirs.insert(path);
    } else if (it->is_regular_file()) {
      state.files[path] = testing::slurp(it->path());
    }
  }
  return state;
}

void lay_out(const fs::path& root, const DiskState& state) {
  fs::remove_all(root);
  fs::create_directories(root);
  for (const std::string& dir : state.dirs) fs::create_directories(dir);
  for (const auto& [path, bytes] : state.files) {
    fs::create_directories(fs::path(path).parent_path());
    testing::write_text(path, bytes);
  }
}

struct Figures {
  std::size_t records = 0;
  std::size_t cuts = 0;
  std::size_t states = 0;
  std::size_t repaired = 0;
  std::size_t payloads_checked = 0;
  std::size_t lost = 0;
  std::size_t failures = 0;  // states where the store could not go on
  std::size_t locked = 0;    // states that held a git lock file
};

class PowerCutRun {
 public:
  PowerCutRun(bool with_remote, bool remote_ahead) : with_remote_(with_remote) {
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    remote_ = root_ / "remote.git";
    fs::create_directories(home_);
    guard_.emplace(home_);
    if (with_remote_) {
      testing::init_bare_remote(remote_);
      if (!save_sync_settings(testing::sync_enabled_to(remote_.native()))) {
        testing::stop_case("cannot write the sync settings");
      }
    }
    const auto worktree = ensure_worktree(kAgent);
    if (!worktree) testing::stop_case(worktree.error().debug());
    worktree_ = *worktree;
    testing::write_text(worktree_ / "payload-0.md", bytes_of("payload-0.md"));
    if (!commit_agent_payload(kAgent, {"payload-0.md"}, "power cut: payload-0.md")) {
      testing::stop_case("the first payload commit failed");
    }
    if (remote_ahead) {
      // Another machine ran the agent: the next sync takes its commit in
      // aside and moves the worktree.
      const fs::path other = root_ / "other";
      testing::git_ok(root_, {"clone", "-q", "-b", "a-pc", remote_.native(), other.native()});
      testing::commit_file(other, "elsewhere.md", "written on another machine\n", "elsewhere");
      testing::git_ok(other, {"push", "-q", "origin", "a-pc"});
      fs::remove_all(other);
    }
  }

  static std::string bytes_of(const std::string& payload) {
    const std::string number = payload.substr(8, payload.size() - 8 - 3);
    return "payload " + number + " of the power-cut run\n";
  }

  // Runs the worker under the shim; returns the record.
  std::vector<Op> record(int first, int count) {
    const fs::path log = root_ / "ops.log";
    const fs::path out = root_ / "worker.log";
    std::vector<std::string> env{
        "LD_PRELOAD=" KIV_POWER_CUT_SHIM,
        "KIV_PC_LOG=" + log.native(),
        "KIV_PC_ROOT=" + home_.native() + "/",
        "KIV_PC_SKIP=" + remote_.native() + "/",
        // A worker built with AddressSanitizer takes the shim before it.
        "ASAN_OPTIONS=verify_asan_link_order=0:" + std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : ""),
    };
    std::string command = "env";
    for (const std::string& e : env) command += " '" + e + "'";
    command += std::string(" '") + KIV_POWER_CUT_WORKER + "' " + std::string(kAgent) + " " +
               std::to_string(first) + " " + std::to_string(count) + " '" + log.native() +
               "' >'" + out.native() + "' 2>&1";
    // The baseline: the home as the disk holds it before the run.
    baseline_ = read_tree(home_);
    baseline_.returned = {"payload-0.md"};
    if (std::system(command.c_str()) != 0) {
      testing::stop_case("the worker failed: " + testing::slurp(out));
    }
    if (with_remote_) remote_end_ = read_tree(remote_);
    return read_log(log);
  }

  // Builds every state, lays each out, repairs and checks it.
  Figures check_states(const std::vector<Op>& ops, bool all_prefixes, bool ignore_flushes) {
    Figures figures;
    figures.records = ops.size();
    const Model model(baseline_, ops, ignore_flushes);
    std::set<std::size_t> seen;
    for (std::size_t cut = 0; cut <= model.size(); ++cut) {
      ++figures.cuts;
      for (const DiskState& state : model.states_at(cut, all_prefixes)) {
        if (!seen.insert(state.key()).second) continue;
        ++figures.states;
        check_one(state, figures);
      }
    }
    return figures;
  }

 private:
  void check_one(const DiskState& state, Figures& figures) {
    lay_out(home_, state);
    if (with_remote_) lay_out(remote_, remote_end_);
    // A git killed by the cut leaves its lock files (index.lock, HEAD.lock,
    // a ref's .lock), which stop every later commit until they go. No git
    // outlives a power cut, so each is stale; removing them is the work of
    // the store's stale-lock handling, not of this harness's question, so
    // they are counted and taken away here.
    const fs::path seed_dir = home_ / "psyche" / "tracked" / "seed";
    bool locked = false;
    for (auto it = fs::recursive_directory_iterator(seed_dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() && it->path().extension() == ".lock") {
        locked = true;
        fs::remove(it->path());
      }
    }
    if (locked) ++figures.locked;
    const auto plan = plan_repair();
    const bool damaged = std::ranges::any_of(plan, [](const RepairAction& a) {
      return a.step == RepairAction::Step::RepairObject || a.step == RepairAction::Step::RepairRef ||
             a.step == RepairAction::Step::RebuildIndex;
    });
    std::string repair_errors;
    if (damaged) {
      ++figures.repaired;
      for (const RepairAction& action : repair()) {
        if (!action.error.empty()) {
          repair_errors += std::string(repair_step_name(action.step)) + ": " + action.error + "; ";
        }
      }
    }
    const fs::path seed = home_ / "psyche" / "tracked" / "seed";
    const auto reachable = testing::git_in(seed, {"rev-list", "--objects", "refs/heads/a-pc"});
    for (const std::string& payload : state.returned) {
      ++figures.payloads_checked;
      const std::string blob = blob_id(payload);
      if (!reachable.success() || reachable.out.find(blob) == std::string::npos) {
        ++figures.lost;
        ADD_FAILURE() << payload << " is not on the branch after a cut (state " << figures.states
                      << ")" << (repair_errors.empty() ? "" : "; repair: " + repair_errors)
                      << reachable.err;
      }
    }
    // The next request puts right what the store's own steps left (a
    // scratch worktree of the sync half registered); fsck looks after it.
    const std::string next = "after-" + std::to_string(figures.states) + ".md";
    testing::write_text(worktree_ / next, "after the cut\n");
    const auto committed = commit_agent_payload(kAgent, {next}, "after the cut");
    const auto fsck = testing::git_in(seed, {"fsck", "--no-dangling", "--no-progress"});
    if (!fsck.success() || !committed) {
      ++figures.failures;
      ADD_FAILURE() << "state " << figures.states << ": "
                    << (fsck.success() ? "" : "fsck: " + fsck.out + fsck.err)
                    << (committed ? "" : " commit: " + committed.error().message())
                    << (repair_errors.empty() ? "" : "; repair: " + repair_errors);
    }
  }

  std::string blob_id(const std::string& payload) {
    if (auto found = blobs_.find(payload); found != blobs_.end()) return found->second;
    const fs::path file = root_ / "blob";
    testing::write_text(file, bytes_of(payload));
    std::string id = testing::git_ok(root_, {"hash-object", file.native()});
    id.erase(id.find_last_not_of('\n') + 1);
    return blobs_[payload] = id;
  }

  testing::TempDir dir_{"kiv-power-cut-"};
  fs::path root_;
  fs::path home_;
  fs::path remote_;
  fs::path worktree_;
  std::optional<testing::HomeGuard> guard_;
  bool with_remote_;
  DiskState baseline_;
  DiskState remote_end_;
  std::map<std::string, std::string> blobs_;
};

void print(std::string_view name, const Figures& f) {
  std::cout << "[power-cut] " << name << ": " << f.records << " records, " << f.cuts
            << " cut points, " << f.states << " distinct states built, " << f.repaired
            << " repaired, " << f.payloads_checked << " returned payloads checked, " << f.lost
            << " lost, " << f.failures << " where the store could not go on, " << f.locked
            << " held a lock file of a git the cut stopped" << std::endl;
}

bool ignore_flushes() {
  const char* value = std::getenv("KIV_POWER_CUT_IGNORE_FLUSHES");
  return value && std::string_view(value) == "1";
}

// One run of the harness: what it records, cut, laid out and checked.
struct Scenario {
  std::string_view name;
  bool with_remote;
  bool remote_ahead;
  int first_payload;  // the worker's first payload number, and how many it commits
  int payloads;
  bool all_prefixes;
};

Figures cut_and_check(const Scenario& s) {
  const auto serial = testing::serial_case_lock("");
  PowerCutRun run(s.with_remote, s.remote_ahead);
  const auto ops = run.record(s.first_payload, s.payloads);
  const Figures figures = run.check_states(ops, s.all_prefixes, ignore_flushes());
  print(s.name, figures);
  return figures;
}

// The quick run: one payload commit and its sync (a push), each cut with
// none or all of its unflushed metadata changes, bytes lost or kept.
TEST(PowerCut, NoReturnedPayloadIsLostAtAnyCutOfACommitAndItsPush) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  EXPECT_EQ(cut_and_check({"commit and push, prefixes none and all", /*with_remote=*/true,
                           /*remote_ahead=*/false, 1, 1, /*all_prefixes=*/false})
                .lost,
            0u);
}

// The full run: commits with sync, the first taking in a commit the remote
// has (fetch, replay aside, move), every prefix of every cut.
TEST(SlowPowerCut, NoReturnedPayloadIsLostAtAnyCutOfACommitAndItsSync) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  EXPECT_EQ(cut_and_check({"commit and sync with a replay, every prefix", /*with_remote=*/true,
                           /*remote_ahead=*/true, 1, 2, /*all_prefixes=*/true})
                .lost,
            0u);
}

// Every prefix without a remote, where nothing but the local disk holds the
// payloads.
TEST(SlowPowerCut, NoReturnedPayloadIsLostAtAnyPrefixWithoutARemote) {
  if (!testing::git_available()) GTEST_SKIP() << "git not on PATH";
  EXPECT_EQ(cut_and_check({"commit, no remote, every prefix", /*with_remote=*/false,
                           /*remote_ahead=*/false, 1, 2, /*all_prefixes=*/true})
                .lost,
            0u);
}

}  // namespace
}  // namespace kiv
