// Decisions of the ingestion front-ends; see ingest.h. The binding reaches Python only through
// the interfaces, so every step order and policy here runs under the core's tests with fakes; the
// folder pool's threads call only ParallelFolderReader::prepare.
#include "src/chunker/ingest.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include "core/md5.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "core/threads.h"
#include "src/readers/readers.h"

namespace vesk::chunker {

std::string hash8(std::string_view bytes) { return md5_hex(bytes).substr(0, 8); }

std::string file_id_prefix(std::string_view path_bytes, std::string_view name) {
  std::string out = hash8(path_bytes);
  out += ':';
  out += name;
  out += ':';
  return out;
}

namespace {

// The walk's first look at a file: .bib files are collected; the answer is the suffix (lower
// case) when the reader takes the file, else nullopt.
std::optional<std::u32string> taken_suffix(const std::string& path, const std::string& name,
                                           FolderReader& reader, FolderFiles& found) {
  const std::u32string lowered = text::lower(walk::fs_decode(name));
  if (lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, U".bib") == 0)
    found.bib_files.push_back(path);
  std::u32string suffix(text::path_suffix(lowered));
  if (!reader.reads_suffix(suffix)) return std::nullopt;
  return suffix;
}

// Every file a walk yields under its default cap is one the readers read: their limit is no lower.
static_assert(walk::kDefaultMaxFileBytes <= readers::kMaxReadBytes);

// Whether the file opened for the reader (held) is one the walk would not have yielded: the walk
// judged the name, and the file may have been replaced since by one larger than the cap, a link
// leading outside the folder, a FIFO or a folder. Such a file is not handed to the reader at all
// (a reader of the caller's that opens the name itself would follow the link). A file that could
// not be opened is the reader's to report.
bool refused_now(const files::Hold& held, uint64_t max_file_bytes) {
  const files::File& file = held.file();
  if (file.ok()) return file.size() > max_file_bytes;
  return file.opened() != files::Opened::kFailed;
}

// Chunks one file through chunk_file, or `chunk` when given (an unreadable file gives nothing),
// then reports it. Without `chunk`, the file is opened and held for chunk_file's reader, and
// judged by what was opened.
void keep_file(const std::string& path, FolderReader& reader, FolderFiles& found,
               uint64_t max_file_bytes, const std::function<size_t()>& chunk) {
  size_t records = 0;
  try {
    if (chunk) {
      records = chunk();
    } else {
      const files::Hold held(path);
      if (refused_now(held, max_file_bytes)) throw FileFailed("no longer what the walk took");
      records = reader.chunk_file(path);
    }
    if (records > 0) found.sources.push_back(path);
  } catch (const FileFailed&) {
    // an unreadable or undecodable file contributes nothing; the walk goes on
  } catch (const std::bad_alloc&) {
    // one file too large for memory is that file's failure, not the folder's
  } catch (...) {
    reader.file_raised(path);
    throw;
  }
  reader.file_done(path, records);
}

}  // namespace

FolderFiles ingest_folder(const std::string& root, FolderReader& reader,
                          const walk::FileRules& rules) {
  const BeneathRoot beneath(root);
  FolderFiles found;
  walk::walk_files(root, [&](const std::string& path, const std::string& name) {
    if (taken_suffix(path, name, reader, found))
      keep_file(path, reader, found, rules.max_file_bytes, nullptr);
  }, rules);
  return found;
}

PassedOver passed_over(const std::string& root,
                       const std::function<bool(std::u32string_view suffix)>& reads_suffix) {
  const BeneathRoot beneath(root);
  PassedOver found;
  walk::FileRules rules;
  rules.max_file_bytes = UINT64_MAX;
  rules.sort_files = false;  // counted, not read: any order
  walk::walk_files(
      root,
      [&](const std::string&, const std::string& name) {
        const std::u32string lowered = text::lower(walk::fs_decode(name));
        const std::u32string_view suffix = text::path_suffix(lowered);
        if (!reads_suffix(suffix)) ++found.suffixes[std::u32string(suffix)];
      },
      rules, [&](const std::string&, const std::string& name) { ++found.folders[name]; });
  return found;
}

namespace {

template <class Ch>
WidthChunks chunks_of(const std::basic_string<Ch>& text) {
  // chunk_file gives nothing for a text that strips to nothing
  const bool blank = std::all_of(text.begin(), text.end(),
                                 [](Ch c) { return text::is_space(static_cast<char32_t>(c)); });
  if (blank) return std::vector<BasicChunk<char8_t>>{};
  return chunk_text<Ch>(std::basic_string_view<Ch>(text));
}

// The UTF-8 text decoded in the width `Ch`; the bytes are let go before the text is chunked.
template <class Ch>
WidthChunks decoded_chunks(std::string& utf8) {
  std::basic_string<Ch> text = text::decode_valid_utf8<Ch>(utf8);
  std::string().swap(utf8);
  return chunks_of(text);
}

// The same for a text of four bytes a character whose code points all fit `Ch`.
template <class Ch>
WidthChunks narrowed_chunks(std::u32string& wide) {
  std::basic_string<Ch> text(wide.begin(), wide.end());
  std::u32string().swap(wide);
  return chunks_of(text);
}

// Chunks of a text in the width Python gives the str: that of its largest code point.
WidthChunks chunks_in_width(readers::NativeText& read) {
  if (std::string* utf8 = std::get_if<std::string>(&read)) {
    switch (text::utf8_str_width(*utf8)) {
      case 1: return decoded_chunks<char8_t>(*utf8);
      case 2: return decoded_chunks<char16_t>(*utf8);
      default: return decoded_chunks<char32_t>(*utf8);
    }
  }
  std::u32string& wide = std::get<std::u32string>(read);
  const char32_t top = wide.empty() ? 0 : *std::max_element(wide.begin(), wide.end());
  if (top >= 0x10000) return chunks_of(wide);
  return top < 0x100 ? narrowed_chunks<char8_t>(wide) : narrowed_chunks<char16_t>(wide);
}

}  // namespace

WidthChunks chunk_native(const std::string& fs_path, std::u32string_view name,
                         uint64_t max_read_bytes) {
  readers::NativeText read = readers::read_native(fs_path, name, max_read_bytes);
  return chunks_in_width(read);
}

size_t machine_threads() { return vesk::core::usable_cpus(); }

namespace {

// One file the walk took, in walk order.
struct Slot {
  std::string path, name;
  std::u32string suffix;
  bool native = false;  // handed to the pool
  bool done = false;    // the pool's answer is in (needs mu_)
  std::optional<WidthChunks> chunks;
  uint64_t size = 0;    // the file's size when the walk met it
  uint64_t counted = 0;  // what the slot adds to the bytes in flight, until taken (needs mu_)
  std::exception_ptr error;
};

// The pool and the in-order taking. A file is in flight from when the claim reaches it (a pool
// thread claims a native file; a file the calling thread reads is passed over) until the calling
// thread has taken it. Pool threads claim native slots in walk order while the claim is less than
// `window_` slots ahead of the calling thread and the files in flight, with the next one, come to
// at most max_bytes_in_flight: so a large file in progress does not stop the others, and what the
// pool and the calling thread hold at once stays bounded (a file larger than the cap is read with
// nothing else in flight). The calling thread takes slots strictly in order. Slots live in a
// deque, so a slot's address stays valid while the walk appends more.
class OrderedPool {
 public:
  OrderedPool(ParallelFolderReader& reader, FolderFiles& found, const PoolOptions& options,
              uint64_t max_file_bytes)
      : reader_(reader), found_(found), window_(256 * std::max<size_t>(1, options.threads) + 64),
        jitter_us_(options.jitter_us), max_in_flight_(options.max_bytes_in_flight),
        max_file_bytes_(max_file_bytes), folder_(files::current_folder()) {
    for (size_t i = 0; i < std::max<size_t>(1, options.threads); ++i)
      threads_.emplace_back([this, i] { work(i); });
  }
  ~OrderedPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Calling thread, from the walk.
  void add(const std::string& path, const std::string& name, std::u32string suffix) {
    const bool native = reader_.native(suffix);
    struct stat st;
    const uint64_t size = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slots_.push_back(
          Slot{path, name, std::move(suffix), native, false, std::nullopt, size, 0, nullptr});
    }
    if (native) work_cv_.notify_one();
    // the walk stays a window ahead of the taking, so the pool always has files to claim
    take_ready(window_, false);
  }

  // Calling thread: takes slots in order, their turn come, until `keep` are left untaken; with
  // `block`, waits for the pool instead of stopping at a slot it has not finished.
  void take_ready(size_t keep, bool block) {
    for (;;) {
      Slot* slot;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (slots_.size() - taken_ <= keep) return;
        slot = &slots_[taken_];
        if (slot->native && !slot->done && !block) return;
      }
      wait_for(*slot);
      take(*slot);
      bool more;
      {
        std::lock_guard<std::mutex> lock(mu_);
        in_flight_ -= slot->counted;
        slot->counted = 0;
        ++taken_;
        more = claimable();
      }
      if (more) work_cv_.notify_one();  // the window moved: one more slot may be claimed
    }
  }

 private:
  void wait_for(Slot& slot) {
    if (!slot.native) return;
    for (;;) {
      bool done = false;
      reader_.released([&] {
        std::unique_lock<std::mutex> lock(mu_);
        done = done_cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return slot.done; });
      });
      if (done) return;
      reader_.poll();
    }
  }

  // Calling thread; the slot is done or was never the pool's, so no pool thread touches it.
  void take(Slot& slot) {
    // the pieces may have been replaced since the walk met the file: then chunk_file decides
    const bool native = slot.native && reader_.native(slot.suffix);
    std::function<size_t()> prepared;
    if (native && slot.error)  // raised where chunk_file's would be: FileFailed passes the file over
      prepared = [&]() -> size_t { std::rethrow_exception(slot.error); };
    else if (native && slot.chunks)
      prepared = [&] { return reader_.take(slot.path, slot.name, *slot.chunks); };
    keep_file(slot.path, reader_, found_, max_file_bytes_, prepared);
    slot.chunks.reset();
  }

  // Pool thread.
  void work(size_t index) {
    files::FolderScope scope(folder_);  // the files are read below the folder the walk's thread reads below
    std::minstd_rand random(static_cast<unsigned>(index * 7919 + 1) ^ std::random_device{}());
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || claimable(); });
      if (stop_) return;
      Slot& slot = slots_[claimed_++];
      count(slot);
      const std::string path = slot.path, name = slot.name;
      lock.unlock();
      if (jitter_us_)
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (jitter_us_ + 1)));
      std::optional<WidthChunks> chunks;
      std::exception_ptr error;
      try {
        // opened once: the reader reads what was judged
        const files::Hold held(path);
        if (refused_now(held, max_file_bytes_)) throw FileFailed("no longer what the walk took");
        chunks = reader_.prepare(path, name);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      slot.chunks = std::move(chunks);
      slot.error = error;
      slot.done = true;
      done_cv_.notify_one();  // only the calling thread waits on it
    }
  }

  // needs mu_
  void count(Slot& slot) {
    slot.counted = slot.size;
    in_flight_ += slot.size;
  }

  // needs mu_: moves claimed_ past the slots that are not the pool's, which are in flight from
  // then on (the calling thread reads them before it takes anything after them)
  bool claimable() {
    claimed_ = std::max(claimed_, taken_);  // the calling thread went past slots not the pool's
    for (; claimed_ < slots_.size() && !slots_[claimed_].native; ++claimed_) count(slots_[claimed_]);
    if (claimed_ >= slots_.size()) return false;
    // the slot the calling thread needs next is always claimable
    if (claimed_ == taken_) return true;
    return claimed_ < taken_ + window_ && in_flight_ + slots_[claimed_].size <= max_in_flight_;
  }

  ParallelFolderReader& reader_;
  FolderFiles& found_;
  const size_t window_;  // slots the pool may run ahead of the calling thread
  const unsigned jitter_us_;
  const uint64_t max_in_flight_;
  const uint64_t max_file_bytes_;  // the walk's cap, held for what each file's open finds
  const std::shared_ptr<const files::Folder> folder_;  // the calling thread's checked folder, or null
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Slot> slots_;  // needs mu_ to append, or to read a pool slot's done/chunks/error
  size_t claimed_ = 0;      // next slot a pool thread looks at (needs mu_)
  size_t taken_ = 0;        // next slot the calling thread takes (needs mu_)
  uint64_t in_flight_ = 0;  // sizes of the files claimed or passed by the claim, not yet taken (needs mu_)
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

FolderFiles ingest_folder_parallel(const std::string& root, ParallelFolderReader& reader,
                                   const walk::FileRules& rules, const PoolOptions& options) {
  const BeneathRoot beneath(root);  // before the pool: its threads take the folder
  FolderFiles found;
  OrderedPool pool(reader, found, options, rules.max_file_bytes);
  walk::walk_files(root, [&](const std::string& path, const std::string& name) {
    if (std::optional<std::u32string> suffix = taken_suffix(path, name, reader, found))
      pool.add(path, name, std::move(*suffix));
  }, rules);
  pool.take_ready(0, true);
  return found;
}

std::optional<std::string> read_text_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
  std::string raw;
  if (!files::open_for_reading(path).read_all(raw, walk::kDefaultMaxFileBytes)) return std::nullopt;
  // "\r" and "\n" never occur inside a multi-byte UTF-8 sequence, so translating before the
  // host decodes gives what decoding first would.
  return readers::translate_newlines(raw);
}

void build_citations(CitationServices& services, const std::vector<std::string>& bib_files,
                     size_t sources) {
  for (const std::string& bib : bib_files)
    if (std::optional<std::string> text = read_text_file(bib)) services.parse_bibtex(*text);
  if (services.entry_count() > 0 && sources > 0) services.match_entries();
  for (size_t source = 0; source < sources; ++source)
    if (!services.mapped(source)) services.guess_from_name(source);
}

const std::vector<std::pair<std::string, std::string>>& git_environment() {
  static const std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ALLOW_PROTOCOL", "https:http:ssh:git:file"}};
  return env;
}

std::string repo_name(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".git") name.remove_suffix(4);
  return std::string(name);
}

bool same_origin(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

namespace {

bool option_like(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

// The origin recorded in an existing clone, or "" when there is none (not a repository, no
// origin, git refusing the folder).
std::string origin_of(RepoHost& host, const std::string& target) {
  GitRun run = host.git({"git", "-C", target, "config", "--get", "remote.origin.url"});
  if (run.status != 0) return {};
  std::string origin = std::move(run.out);
  while (!origin.empty() && (origin.back() == '\n' || origin.back() == '\r')) origin.pop_back();
  return origin;
}

}  // namespace

std::string prepare_repository(RepoHost& host, const std::string& url,
                               const std::optional<std::string>& clone_dir) {
  std::string target;
  if (clone_dir) {
    target = *clone_dir;
  } else {
    const std::string repos = host.repos_folder();
    const std::string name = repo_name(url);
    // the derived target must be a folder directly inside the clone folder
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
      throw Refused("Refusing repository name '" + name + "' derived from " + url);
    target = !repos.empty() && repos.back() == '/' ? repos + name : repos + "/" + name;
  }
  if (option_like(url)) throw Refused("Refusing repository URL beginning with '-': " + url);
  if (option_like(target)) throw Refused("Refusing clone folder beginning with '-': " + target);

  if (host.exists(target)) {
    // A folder the caller named is the caller's to vouch for: used as it is, no git started.
    if (clone_dir) return target;
    // Under the clone folder, two repositories of the same last name meet in one folder: it is
    // reused only for the repository it holds a clone of.
    const std::string origin = origin_of(host, target);
    if (origin.empty() || !same_origin(origin, url))
      throw Refused(target + " exists and is not a clone of " + url +
                    (origin.empty() ? "" : " (its origin is " + origin + ")"));
    return target;
  }
  std::vector<std::string> args = {"git", "clone", "--depth=1", url, target};
  GitRun run = host.git(args);
  if (run.status != 0) throw GitFailed(std::move(args), std::move(run));
  return target;
}

}  // namespace vesk::chunker
