#pragma once
// A first-in, first-out sequence in one vector: nothing is allocated until
// the first element, and a queue that holds one element at a time keeps one
// element's storage. (libstdc++'s std::deque allocates a 512-byte block and
// its map as soon as it is made, which every connection's mostly empty
// queues would pay for as long as they live.) Taken elements are dropped
// from the front in batches, so pop_front is amortized constant time.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace pelorin::sync {

template <class T>
class CompactFifo {
 public:
  using iterator = typename std::vector<T>::iterator;

  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  T& back() { return items_.back(); }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }

  void push_back(T item) { items_.push_back(std::move(item)); }
  // Puts `n` copies of `value` before the first element.
  void push_front(std::size_t n, const T& value) {
    if (n <= head_) {
      head_ -= n;
      std::fill_n(begin(), n, value);
    } else {
      items_.insert(begin(), n, value);
    }
  }
  // Grows or shrinks to `n` elements, new ones copies of `value`.
  void resize(std::size_t n, const T& value) { items_.resize(head_ + n, value); }
  void pop_front() {
    ++head_;
    compact();
  }
  void erase(iterator it) {
    items_.erase(it);
    compact();
  }
  // Drops every element that `remove` picks, keeping the others' order.
  template <class Predicate>
  void erase_if(Predicate remove) {
    items_.erase(std::remove_if(begin(), end(), remove), end());
    compact();
  }
  // Empties and frees the storage.
  void clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }

 private:
  void compact() {
    if (head_ == items_.size()) {
      // What a burst needed is not kept for good.
      if (items_.capacity() > kKeep) {
        clear();
      } else {
        items_.clear();
        head_ = 0;
      }
    } else if (head_ >= kKeep && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
  }

  static constexpr std::size_t kKeep = 32;
  std::vector<T> items_;
  std::size_t head_ = 0;  // elements before it have been taken
};

}  // namespace pelorin::sync
