// The most text one file may give a reader: its budget, the larger of a floor and a multiple of the
// file's bytes, counted while the text is made. The binding of each reader sets the budget of its
// file as the calling thread's for the read (Scope); the reader's core charges every character it
// adds to its answer (charge), and a step that makes a piece in bulk before it is added (a
// library's cells converted, a table's cells joined) checks the piece against what is left first
// (check), so no piece past the budget is ever held. Past it, Exceeded ends the read, and each
// reader turns it into its status. Called by the readers (src/readers/).
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::budget {

// The floor: every file may give this many characters, whatever its size. A small file honestly
// gives up to about a million (a sparse sheet of 300 rows with a note in column 1,000: 900,000
// from 9 KB); 32 Mi characters is far above that and keeps a reader's memory within a few
// hundred MB (about 10 bytes a character at most, while the text is made and handed over).
inline constexpr uint64_t kFloorChars = 32ull << 20;
// The multiple: characters per byte of the file. Measured on ordinary files of every format read
// here: office documents, e-books and mail give at most about 2 characters a byte, dense sheets of
// small numbers 2, JSON, YAML and TOML data up to 5.4 (a long key path repeated on every line; the
// largest of 11,000 files on this machine), and a sheet whose rows are padded to 256 columns about
// 16 (ten values a row in a sheet declared 256 wide). 32 is twice the largest of these; small
// hostile files reach 1,000 to 100,000.
inline constexpr uint64_t kCharsPerByte = 32;
inline constexpr uint64_t kUnlimited = UINT64_MAX;

// max(floor_chars, per_byte * file_bytes), at most kUnlimited.
uint64_t limit_for(uint64_t file_bytes, uint64_t floor_chars = kFloorChars,
                   uint64_t per_byte = kCharsPerByte);

// The text would pass the budget: "text passes the budget of N characters".
class Exceeded : public std::exception {
 public:
  explicit Exceeded(uint64_t limit);
  const char* what() const noexcept override { return message_.c_str(); }
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
  std::string message_;
};

// One read's count of characters against its budget. Not shared between threads.
class TextBudget {
 public:
  explicit TextBudget(uint64_t limit = kUnlimited) : limit_(limit), stop_(limit) {}
  TextBudget(const TextBudget&) = delete;
  TextBudget& operator=(const TextBudget&) = delete;
  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_; }
  // What may still be charged (within the current share, if one lives).
  uint64_t left() const { return stop_ - used_; }
  bool fits(uint64_t chars) const { return chars <= left(); }
  // Throws Exceeded unless `chars` more fit; counts nothing.
  void check(uint64_t chars) const;
  // Counts `chars` more, or throws Exceeded and counts nothing.
  void charge(uint64_t chars);
  // Gives back characters charged for text taken out of the answer again.
  void release(uint64_t chars) { used_ -= std::min(chars, used_); }
  // What one of `parts` parts of the text may take, with `later` parts still to come after it:
  // what is left, less half an equal share of the budget kept for each of those. A part that
  // would pass the budget is cut there, and the parts after it still have their room.
  uint64_t share(uint64_t parts, uint64_t later) const;

  // While it lives, the budget stops `most` characters past what was used when it began (or at
  // its own stop, if that comes first): a part of the text held to its share.
  class Share {
   public:
    Share(TextBudget& budget, uint64_t most);
    ~Share() { budget_.stop_ = saved_; }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    TextBudget& budget_;
    uint64_t saved_;
  };

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  uint64_t stop_;  // limit_, or a share's end
};

// Parts of an answer joined by a separator, each charged against the calling thread's budget
// with the separator before it as it is added (and refused, as charge refuses, past it).
class Parts {
 public:
  explicit Parts(std::u32string_view separator) : sep_(separator) {}
  void add(std::u32string part);
  bool empty() const { return parts_.empty(); }
  std::u32string joined() const;

 private:
  std::u32string_view sep_;
  std::vector<std::u32string> parts_;
};

// Sets `budget` as the calling thread's for the scope's life (the previous one back after it).
class Scope {
 public:
  explicit Scope(TextBudget& budget);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  TextBudget* previous_;
};

// The calling thread's budget, or null outside any read (a helper called on its own: unlimited).
TextBudget* current();
// The same steps on the calling thread's budget; without one, nothing is counted and all fits.
void charge(uint64_t chars);
void release(uint64_t chars);
bool fits(uint64_t chars);
void check(uint64_t chars);
uint64_t left();

}  // namespace vesk::budget
