// A file's text budget and its count; see text_budget.h.
#include "core/text_budget.h"

#include "core/text.h"

#include <algorithm>
#include <utility>

namespace vesk::budget {

namespace {

// The calling thread's budget, set and restored by Scope; while null, the free functions below
// count nothing.
thread_local TextBudget* t_current = nullptr;

// The 128-bit product cannot wrap, so any result past kUnlimited is clamped to it.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > kUnlimited ? kUnlimited : static_cast<uint64_t>(p);
}

}  // namespace

uint64_t limit_for(uint64_t file_bytes, uint64_t floor_chars, uint64_t per_byte) {
  return std::max(floor_chars, saturating_mul(per_byte, file_bytes));
}

Exceeded::Exceeded(uint64_t limit)
    : limit_(limit), message_("text passes the budget of " + std::to_string(limit) + " characters") {}

void TextBudget::check(uint64_t chars) const {
  if (!fits(chars)) throw Exceeded(limit_);
}

void TextBudget::charge(uint64_t chars) {
  check(chars);
  used_ += chars;
}

uint64_t TextBudget::share(uint64_t parts, uint64_t later) const {
  if (limit_ == kUnlimited || parts == 0) return left();
  // Example: limit 1,000, parts 4, later 2: each later part keeps 1000 / 8 = 125, so 250 is held
  // back.
  const uint64_t kept = saturating_mul(later, limit_ / (2 * parts));
  // min stops the subtraction from wrapping when more is kept than left; the share is then 0.
  return left() - std::min(left(), kept);
}

TextBudget::Share::Share(TextBudget& budget, uint64_t most) : budget_(budget), saved_(budget.stop_) {
  // Capping at left() never moves the stop past the current one; saved_ restores it when the Share
  // ends.
  budget.stop_ = budget.used_ + std::min(most, budget.left());
}

void Parts::add(std::u32string part) {
  // The separator counts only from the second part, as join adds it; a refused part is never
  // pushed.
  charge(part.size() + (parts_.empty() ? 0 : sep_.size()));
  parts_.push_back(std::move(part));
}

std::u32string Parts::joined() const { return text::join(sep_, parts_); }

// std::exchange keeps the previous budget, so nested scopes restore in reverse order.
Scope::Scope(TextBudget& budget) : previous_(std::exchange(t_current, &budget)) {}

Scope::~Scope() { t_current = previous_; }

TextBudget* current() { return t_current; }

void charge(uint64_t chars) {
  if (t_current) t_current->charge(chars);
}

void release(uint64_t chars) {
  if (t_current) t_current->release(chars);
}

bool fits(uint64_t chars) { return !t_current || t_current->fits(chars); }

void check(uint64_t chars) {
  if (t_current) t_current->check(chars);
}

uint64_t left() { return t_current ? t_current->left() : kUnlimited; }

}  // namespace vesk::budget
