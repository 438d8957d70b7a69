// The walk behind workspace.tree: depth-limited, on the system's own folder
// listing (platform::FolderReader), so that raw names are kept and the kind
// each entry comes with spares most stat calls. The rules of each
// folder (.ignore, .gitignore, git's exclude file) are pushed while its
// subtree is walked and popped after it, on top of those of the folders above
// the root and the global ignore file, so that a name is judged as git would
// judge it. Links (and junctions) are neither listed nor followed, also when
// one takes a folder's place during the walk: a folder below the root is
// opened without following one and listed only when the system's own path
// for it lies below the root's. Names that are not UTF-8 are shown repaired;
// each folder keeps at most kTreeChildCap entries, cut before descending so
// that dropped folders are never walked. A folder that cannot be read is
// reported and the walk goes on.
//
// Listing folders is most of the time (a third of it in the kernel), so up to
// four threads list side by side: a folder is handed to the shared queue
// while fewer are waiting there than there are threads, and is otherwise
// walked where it was found. Each node's children are all in place before any
// is walked, so a handed-off folder fills a node that no longer moves; the
// rule chain it needs is a copy of pointers into an arena that lives as long
// as the walk; its skipped-entry lines go to a slot left in the finder's log,
// so they come out in the order of a walk on one thread.
#include "workspace/tree.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/windows_path.h"
#include "workspace/ignore.h"
#include "workspace/path_rules.h"
#include "workspace/request.h"

namespace tc::workspace {
namespace {

[[nodiscard]] Result<std::string> read_small_file(const std::string& path) {
  TC_ASSIGN(platform::File file, platform::File::open_read(path_from_utf8(path), {.may_block = false}));
  TC_ASSIGN(platform::FileInfo info, file.info());
  if (info.kind != platform::FileKind::File) return fail("not a regular file");
  return file.read_all();
}

bool exists(const std::string& path) {
  auto info = platform::file_info(path_from_utf8(path), false);
  return info && *info;
}

bool is_absolute(const std::string& path) { return path_from_utf8(path).is_absolute(); }

// libstdc++ reads no root name in "\\?\C:\..." or "\\?\UNC\server\share\...",
// the canonical paths of Windows: its parent_path goes on above the drive or
// share to "\\?" and "\", and lexically_normal drops a leading separator.
bool is_verbatim_top(const std::filesystem::path& dir) { return platform::is_verbatim_top(path_utf8(dir)); }

// The root the folders above are found from; a "\\?\" path is canonical already.
std::filesystem::path walk_root(const std::string& stored) {
  std::filesystem::path root = path_from_utf8(stored);
  return stored.starts_with("\\\\") ? root : root.lexically_normal();
}

// The path's text with "/" between its parts, on every system.
std::string generic_text(const std::filesystem::path& path) {
  std::string text = path_utf8(path);
  if constexpr (std::filesystem::path::preferred_separator != '/')
    std::replace(text.begin(), text.end(), static_cast<char>(std::filesystem::path::preferred_separator), '/');
  return text;
}

// "/" on Linux, "\\" on Windows, where the messages show native paths.
constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || (out.back() != '/' && out.back() != kSeparator)) out.push_back(kSeparator);
  out.append(name);
  return out;
}

// info/exclude of the repository whose ".git" (folder or "gitdir:" file) is in `dir`.
std::string exclude_file_of(const std::string& dir) {
  std::string git = join(dir, ".git");
  std::string gitdir;
  auto git_info = platform::file_info(path_from_utf8(git));
  if (git_info && *git_info && (*git_info)->kind == platform::FileKind::Folder) {
    gitdir = git;
  } else if (auto text = read_small_file(git)) {
    std::string_view t = trim_unicode(*text);
    if (!t.starts_with("gitdir:")) return {};
    std::string target(trim_unicode(t.substr(7)));
    gitdir = !target.empty() && is_absolute(target) ? target : join(dir, target);
  } else {
    return {};
  }
  std::string common = gitdir;
  if (auto text = read_small_file(join(gitdir, "commondir"))) {
    std::string target(trim_unicode(*text));
    if (!target.empty()) common = is_absolute(target) ? target : join(gitdir, target);
  }
  return join(join(common, "info"), "exclude");
}

struct DirRules {
  bool above_root = false;
  std::size_t prefix_len = 0;  // inside the root: length of "dir/" in an entry's path
  std::string root_from_here;  // above the root: the root's path below this folder
  IgnoreRules ignore, gitignore, exclude;
  bool has_git = false;
  // A folder without rules and without ".git" changes no verdict.
  bool matters() const { return has_git || !ignore.empty() || !gitignore.empty() || !exclude.empty(); }
};

// The rules in force in a folder, nearest last. The rules themselves live in
// the walk's arena until it ends, so a folder handed to another thread takes
// a copy of the pointers only.
using RuleChain = std::vector<const DirRules*>;

struct RawEntry {
  std::string name;
  platform::FileKind kind;
};

struct Kept {
  std::string name;  // valid UTF-8
  std::string raw;
  bool is_dir;
};

// The "skipped entry" lines in walk order, although folders are listed on
// several threads: a folder handed off leaves a slot here for its own lines.
struct ReportLog {
  struct Entry {
    std::string line;
    std::unique_ptr<ReportLog> handed_off;
  };
  std::vector<Entry> entries;

  void replay(const std::function<void(const std::string&)>& out) const {
    for (const auto& e : entries) {
      if (e.handed_off) {
        e.handed_off->replay(out);
      } else {
        out(e.line);
      }
    }
  }
};

// A folder still to list: where its node is and the rules above it.
struct Job {
  std::string abs_dir, rel_dir;
  TreeNode* node;
  std::uint64_t level;
  RuleChain chain;
  ReportLog* log;
};

class Walker {
 public:
  Walker(const TreeOptions& options, std::uint64_t max_depth, std::filesystem::path inside)
      : options_(options),
        inside_(std::move(inside)),
        max_depth_(max_depth),
        max_threads_(options.threads ? options.threads
                                     : std::clamp(std::thread::hardware_concurrency(), 1u, kTreeWalkerThreads)) {}

  ~Walker() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void add_parents(const std::filesystem::path& root) {
    if (root.empty() || root == root.parent_path() || is_verbatim_top(root)) return;
    std::vector<DirRules> parents;
    std::filesystem::path dir = root.parent_path();
    for (;;) {
      DirRules rules;
      rules.above_root = true;
      rules.root_from_here = generic_text(root.lexically_relative(dir));
      const std::string d = path_utf8(dir);
      load(rules, d, exists(join(d, ".ignore")), exists(join(d, ".gitignore")), exists(join(d, ".git")), true, log_);
      parents.push_back(std::move(rules));
      if (dir == dir.parent_path() || dir.empty() || is_verbatim_top(dir)) break;
      dir = dir.parent_path();
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it)
      if (const DirRules* kept = keep(std::move(*it))) top_chain_.push_back(kept);
  }

  void load_global(const std::optional<std::filesystem::path>& file) {
    if (!file) return;
    const std::string path = path_utf8(*file);
    if (!exists(path)) return;
    auto text = read_small_file(path);
    if (!text) {
      report(log_, path + ": " + text.error().full());
      return;
    }
    global_ = IgnoreRules::parse(*text);
  }

  // Lists the tree below `root` on up to max_threads_ threads (this one
  // included), then hands the skipped-entry lines out in walk order.
  void run(const std::string& abs_dir, TreeNode& root) {
    {
      std::lock_guard lock(mutex_);
      ++busy_;
    }
    RuleChain chain = top_chain_;
    walk(abs_dir, "", root, 0, chain, log_);
    {
      std::lock_guard lock(mutex_);
      leave();
    }
    work();
    // Every thread is idle or gone now: what they left is read without the lock.
    if (failure_) std::rethrow_exception(failure_);
    log_.replay([&](const std::string& line) { emit(line); });
  }

 private:
  void walk(const std::string& abs_dir, const std::string& rel_dir, TreeNode& node, std::uint64_t level,
            RuleChain& chain, ReportLog& log) {
    std::vector<RawEntry> entries;
    bool has_ignore = false, has_gitignore = false, has_git = false;
    {
      // Below the root a folder swapped for a link or junction since its
      // parent was listed is not followed, nor one that a swapped folder
      // above it leads out of the workspace through.
      if (level > 0 && options_.before_listing) options_.before_listing(abs_dir);
      auto reader = platform::FolderReader::open(abs_dir, {.follow_links = level == 0});
      if (!reader) {
        report(log, to_valid_utf8(abs_dir) + ": " + reader.error().full());
        return;
      }
      if (level > 0) {
        auto real = reader->final_path();
        if (!real) {
          report(log, to_valid_utf8(abs_dir) + ": " + real.error().full());
          return;
        }
        if (!path_has_prefix(*real, inside_)) {
          report(log, to_valid_utf8(abs_dir) + ": path escapes authorized workspace");
          return;
        }
      }
      platform::FolderEntry e;
      while (reader->next(e)) {
        if (e.name == ".ignore") has_ignore = true;
        if (e.name == ".gitignore") has_gitignore = true;
        if (e.name == ".git") has_git = true;
        entries.push_back({std::string(e.name), e.kind});
      }
      if (reader->error()) report(log, to_valid_utf8(abs_dir) + ": " + reader->error()->full());
    }

    DirRules rules;
    rules.prefix_len = rel_dir.empty() ? 0 : rel_dir.size() + 1;
    load(rules, abs_dir, has_ignore, has_gitignore, has_git, false, log);
    const DirRules* own = keep(std::move(rules));
    if (own) chain.push_back(own);

    std::vector<Kept> kept;
    kept.reserve(entries.size());
    std::string rel;
    for (auto& e : entries) {
      platform::FileKind kind = e.kind;
      if (kind == platform::FileKind::Other) {
        std::string full = join(abs_dir, e.name);
        auto info = platform::file_info(path_from_utf8(full), false);
        if (!info || !*info) {
          // Gone since the listing: 2 reads "not found" on every system.
          report(log, to_valid_utf8(full) + ": " + (info ? os_error(ENOENT) : info.error()).full());
          continue;
        }
        kind = (*info)->kind;
      }
      if (kind == platform::FileKind::Link) continue;  // links are neither listed nor followed
      if (!tree_walk_filter(e.name, level + 1)) continue;
      const bool is_dir = kind == platform::FileKind::Folder;
      rel.assign(rel_dir);
      if (!rel.empty()) rel.push_back('/');
      rel.append(e.name);
      if (ignored(chain, rel, is_dir)) continue;
      std::string name = is_valid_utf8(e.name) ? e.name : to_valid_utf8(e.name);
      kept.push_back({std::move(name), std::move(e.name), is_dir});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.name < b.name; });
    // Two names that are not UTF-8 may read the same once repaired: the first stays.
    kept.erase(std::unique(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.name == b.name; }),
               kept.end());
    // Capping before descending spares the walk of folders that are dropped anyway.
    if (kept.size() > kTreeChildCap) kept.resize(kTreeChildCap);

    // Every child is in place before any is walked: a folder handed to
    // another thread keeps the address of its node.
    node.children.reserve(kept.size());
    for (auto& k : kept) {
      TreeNode child;
      child.path = node.path.empty() ? k.name : node.path + "/" + k.name;
      child.name = std::move(k.name);
      child.kind = k.is_dir ? "dir" : "file";
      node.children.push_back(std::move(child));
    }
    if (level + 1 < max_depth_) {
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!kept[i].is_dir) continue;
        std::string child_abs = join(abs_dir, kept[i].raw);
        std::string child_rel = rel_dir.empty() ? kept[i].raw : rel_dir + "/" + kept[i].raw;
        if (!hand_off(child_abs, child_rel, node.children[i], level + 1, chain, log))
          walk(child_abs, child_rel, node.children[i], level + 1, chain, log);
      }
    }
    if (own) chain.pop_back();
  }

  // Queues the folder for another thread while there are fewer waiting than
  // threads to take them; otherwise the caller walks it itself.
  bool hand_off(std::string& abs_dir, std::string& rel_dir, TreeNode& node, std::uint64_t level,
                const RuleChain& chain, ReportLog& log) {
    if (max_threads_ < 2) return false;
    std::unique_lock lock(mutex_);
    if (queue_.size() >= max_threads_) return false;
    log.entries.push_back({{}, std::make_unique<ReportLog>()});
    queue_.push_back({std::move(abs_dir), std::move(rel_dir), &node, level, chain, log.entries.back().handed_off.get()});
    if (threads_.size() + 1 < max_threads_ && idle_ == 0) {
      threads_.emplace_back([this] { work(); });
    } else {
      lock.unlock();
      ready_.notify_one();
    }
    return true;
  }

  // Takes queued folders until none is queued and none is being listed.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return finished_ || done_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty() || done_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      std::exception_ptr failed;
      try {
        walk(job.abs_dir, job.rel_dir, *job.node, job.level, job.chain, *job.log);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed && !failure_) failure_ = failed;
      leave();
    }
  }

  // One thread less listing (mutex_ held); the last one ends the walk.
  void leave() {
    if (--busy_ == 0 && queue_.empty()) {
      finished_ = true;
      ready_.notify_all();
    }
  }

  void report(ReportLog& log, std::string message) {
    log.entries.push_back({"workspace tree skipped entry: " + message, nullptr});
  }
  void emit(const std::string& line) {
    if (options_.report) {
      options_.report(line);
    } else {
      write_stderr_line(line);
    }
  }

  const DirRules* keep(DirRules rules) {
    if (!rules.matters()) return nullptr;
    std::lock_guard lock(mutex_);
    return &arena_.emplace_back(std::move(rules));
  }

  void load(DirRules& rules, const std::string& dir, bool has_ignore, bool has_gitignore, bool has_git,
            bool above_root, ReportLog& log) {
    auto read_rules = [&](const std::string& file, IgnoreRules& into) {
      auto text = read_small_file(file);
      if (text) {
        into = IgnoreRules::parse(*text);
      } else if (above_root) {
        // Inside the tree an unreadable ignore file is passed over quietly.
        report(log, to_valid_utf8(file) + ": " + text.error().full());
      }
    };
    if (has_ignore) read_rules(join(dir, ".ignore"), rules.ignore);
    if (has_gitignore) read_rules(join(dir, ".gitignore"), rules.gitignore);
    rules.has_git = has_git;
    if (has_git) {
      std::string exclude = exclude_file_of(dir);
      if (!exclude.empty() && exists(exclude)) read_rules(exclude, rules.exclude);
    }
  }

  // The entry's path as the rules of `d` see it.
  static std::string_view local(const DirRules& d, const std::string& rel, std::string& scratch) {
    if (!d.above_root) return std::string_view(rel).substr(d.prefix_len);
    scratch = d.root_from_here.empty() || d.root_from_here == "." ? rel : d.root_from_here + "/" + rel;
    return scratch;
  }

  // Precedence: ".ignore" files anywhere on the way up, then ".gitignore"
  // files up to the repository's top, then info/exclude, then the global
  // file; nearer folders first within each kind.
  bool ignored(const RuleChain& chain, const std::string& rel, bool is_dir) const {
    std::string scratch;
    bool in_work_tree = false;
    for (std::size_t i = chain.size(); i-- > 0;) {
      const DirRules& d = *chain[i];
      in_work_tree = in_work_tree || d.has_git;
      if (d.ignore.empty()) continue;
      IgnoreMatch m = d.ignore.match(local(d, rel, scratch), is_dir);
      if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    }
    if (!in_work_tree) return false;  // .gitignore counts only inside a work tree
    IgnoreMatch gi = IgnoreMatch::None, ex = IgnoreMatch::None;
    const DirRules* top = nullptr;
    for (std::size_t i = chain.size(); i-- > 0;) {
      const DirRules& d = *chain[i];
      if (gi == IgnoreMatch::None && !d.gitignore.empty()) gi = d.gitignore.match(local(d, rel, scratch), is_dir);
      if (ex == IgnoreMatch::None && !d.exclude.empty()) ex = d.exclude.match(local(d, rel, scratch), is_dir);
      if (d.has_git) {
        top = &d;
        break;
      }
    }
    if (gi != IgnoreMatch::None) return gi == IgnoreMatch::Ignore;
    if (ex != IgnoreMatch::None) return ex == IgnoreMatch::Ignore;
    if (top && !global_.empty()) return global_.match(local(*top, rel, scratch), is_dir) == IgnoreMatch::Ignore;
    return false;
  }

  const TreeOptions& options_;
  const std::filesystem::path inside_;  // the root as the system knows it
  std::uint64_t max_depth_;
  unsigned max_threads_;
  IgnoreRules global_;
  RuleChain top_chain_;  // the folders above the root
  ReportLog log_;

  std::mutex mutex_;  // guards what follows
  std::deque<DirRules> arena_;  // a deque keeps its elements in place as it grows
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0, idle_ = 0;
  std::exception_ptr failure_;  // the first a walking thread threw
  bool finished_ = false, done_ = false;
};

std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string root_name(const config::WorkspaceConfig& workspace) {
  std::filesystem::path last = path_from_utf8(without_trailing_slashes(workspace.path)).filename();
  if (last.empty() || last == "." || last == "..") return workspace.label;
  return path_text(last);
}

void format_into(const TreeNode& node, std::uint64_t depth, std::string& out) {
  for (std::uint64_t i = 0; i < depth; ++i) out += "  ";
  out += node.kind == "dir" ? "\xE2\x96\xBE" : "\xE2\x80\xA2";
  out += ' ';
  out += node.name;
  out += '\n';
  for (const auto& child : node.children) format_into(child, depth + 1, out);
}

}  // namespace

TreeOptions default_tree_options() {
  TreeOptions options;
  options.global_excludes = git_global_excludes_path();
  return options;
}

Result<TreeNode> collect_workspace_tree(const config::WorkspaceConfig& workspace, std::uint64_t max_depth) {
  return collect_workspace_tree(workspace, max_depth, default_tree_options());
}

Result<TreeNode> collect_workspace_tree(const config::WorkspaceConfig& workspace, std::uint64_t max_depth,
                                        const TreeOptions& options) {
  TreeNode root{root_name(workspace), "dir", "", {}};
  const std::string shown = to_valid_utf8(workspace.path);
  TC_ASSIGN_CTX(const platform::FolderReader listed, platform::FolderReader::open(workspace.path), "failed to list " + shown);
  if (max_depth == 0) return root;
  TC_ASSIGN_CTX(std::filesystem::path inside, listed.final_path(), "failed to list " + shown);
  Walker walker(options, max_depth, std::move(inside));
  walker.add_parents(walk_root(without_trailing_slashes(workspace.path)));
  walker.load_global(options.global_excludes);
  walker.run(workspace.path, root);
  return root;
}

bool tree_walk_filter(std::string_view path, std::uint64_t level) { return level == 0 || !is_excluded_entry(path); }

void insert_tree_path(TreeNode& node, const std::vector<std::string>& components, bool is_dir,
                      std::vector<std::string>& stack) {
  TreeNode* current = &node;
  std::size_t pushed = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    stack.push_back(components[i]);
    ++pushed;
    const bool folder_here = is_dir || i + 1 < components.size();
    auto found = std::find_if(current->children.begin(), current->children.end(),
                              [&](const TreeNode& c) { return c.name == components[i]; });
    if (found != current->children.end()) {
      if (!folder_here) break;
      current = &*found;
      continue;
    }
    std::string joined;
    for (std::size_t k = 0; k < stack.size(); ++k) {
      if (k) joined += '/';
      joined += stack[k];
    }
    current->children.push_back(TreeNode{components[i], folder_here ? "dir" : "file", std::move(joined), {}});
    if (!folder_here) break;
    current = &current->children.back();
  }
  stack.resize(stack.size() - pushed);
}

void sort_and_cap_tree(TreeNode& node) {
  std::stable_sort(node.children.begin(), node.children.end(),
                   [](const TreeNode& a, const TreeNode& b) { return a.name < b.name; });
  if (node.children.size() > kTreeChildCap) node.children.resize(kTreeChildCap);
  for (auto& child : node.children) sort_and_cap_tree(child);
}

std::string format_tree_node(const TreeNode& node, std::uint64_t depth) {
  std::string out;
  format_into(node, depth, out);
  return out;
}

void print_tree_node(const TreeNode& node, std::uint64_t depth) { write_stdout(format_tree_node(node, depth)); }

Json tree_node_to_value(const TreeNode& node) {
  Json j = Json::object();
  j["name"] = node.name;
  j["kind"] = node.kind;
  j["path"] = node.path;
  Json children = Json::array();
  for (const auto& child : node.children) children.push_back(tree_node_to_value(child));
  j["children"] = std::move(children);
  return j;
}

namespace {

// Writes what dump_pretty would make of tree_node_to_value, node by node.
class TreeJsonWriter {
 public:
  TreeJsonWriter(const std::function<void(std::string_view)>* sink, std::size_t chunk) : sink_(sink), chunk_(chunk) {}

  // What dump_compact would make of it.
  void compact(const TreeNode& n) {
    out_ += "{\"name\":";
    string(n.name);
    out_ += ",\"kind\":";
    string(n.kind);
    out_ += ",\"path\":";
    string(n.path);
    out_ += ",\"children\":[";
    bool first = true;
    for (const auto& child : n.children) {
      if (!first) out_ += ',';
      first = false;
      compact(child);
    }
    out_ += "]}";
  }

  void node(const TreeNode& n, std::size_t indent) {
    out_ += "{\n";
    member(indent + 2, "name", n.name);
    out_ += ",\n";
    member(indent + 2, "kind", n.kind);
    out_ += ",\n";
    member(indent + 2, "path", n.path);
    out_ += ",\n";
    out_.append(indent + 2, ' ');
    out_ += "\"children\": [";
    if (!n.children.empty()) {
      out_ += '\n';
      bool first = true;
      for (const auto& child : n.children) {
        if (!first) out_ += ",\n";
        first = false;
        out_.append(indent + 4, ' ');
        node(child, indent + 4);
      }
      out_ += '\n';
      out_.append(indent + 2, ' ');
    }
    out_ += "]\n";
    out_.append(indent, ' ');
    out_ += '}';
    if (sink_ && out_.size() >= chunk_) flush();
  }

  void flush() {
    if (sink_ && !out_.empty()) (*sink_)(out_);
    out_.clear();
  }
  std::string take() { return std::move(out_); }

 private:
  void member(std::size_t indent, std::string_view key, const std::string& value) {
    out_.append(indent, ' ');
    out_ += '"';
    out_ += key;
    out_ += "\": ";
    string(value);
  }
  // Plain text goes out as it is; anything the serializer would escape or
  // check goes through it, so the bytes stay its own.
  void string(const std::string& value) {
    bool plain = true;
    for (unsigned char c : value)
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
        plain = false;
        break;
      }
    if (plain) {
      out_ += '"';
      out_ += value;
      out_ += '"';
    } else {
      out_ += dump_compact(Json(value));
    }
  }

  const std::function<void(std::string_view)>* sink_;
  std::size_t chunk_;
  std::string out_;
};

}  // namespace

std::string serialize_tree_node(const TreeNode& node) {
  TreeJsonWriter writer(nullptr, 0);
  writer.node(node, 0);
  return writer.take();
}

std::string serialize_tree_node_compact(const TreeNode& node) {
  TreeJsonWriter writer(nullptr, 0);
  writer.compact(node);
  return writer.take();
}

void write_tree_node_json(const TreeNode& node, const std::function<void(std::string_view)>& sink, std::size_t chunk) {
  TreeJsonWriter writer(&sink, chunk);
  writer.node(node, 0);
  writer.flush();
}

std::uint64_t tree_request_depth(const Json& request) {
  auto depth = non_negative_integer_at(request, "max_depth");
  if (!depth) return kTreeRequestDefaultDepth;
  return std::clamp(*depth, kTreeRequestMinDepth, kTreeRequestMaxDepth);
}

Result<TreeNode> workspace_tree_root(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request) {
  auto key = json_string_at(request, "workspace_fingerprint");
  if (!key) return fail("workspace.tree missing workspace_fingerprint");
  const std::uint64_t depth = tree_request_depth(request);
  TC_ASSIGN(config::WorkspaceConfig ws, config::find_workspace(workspaces, *key));
  return collect_workspace_tree(ws, depth);
}

Result<Json> workspace_tree_outcome(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request) {
  TC_ASSIGN(TreeNode root, workspace_tree_root(workspaces, request));
  Json payload = Json::object();
  payload["tree"] = tree_node_to_value(root);
  return payload;
}

std::string workspace_tree_payload_text(const TreeNode& root) {
  return "{\"tree\":" + serialize_tree_node_compact(root) + "}";
}

}  // namespace tc::workspace
