// A doubly linked list whose elements can come from, and go back to, a pool.
//
// Used for the gap list of the stream reassembly buffers, which gain and
// lose gaps for every out-of-order STREAM frame; the pool saves an
// allocation per gap.
//
// A List is not safe for concurrent use: each instance is guarded by its
// owner's mutex or used by one thread. A ListElementPool is thread-safe,
// because one process-wide pool serves the lists of every stream of every
// connection, and those run on different event-loop threads.
//
// The list owns its elements. Remove() and the destructor hand an element
// back to the pool, or free it when the list has no pool; either way the
// caller must not use it afterwards. T must be default-constructible and
// copyable (a pooled element is reset to T{}).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quic::utils {

template <class T>
class List;
template <class T>
class ListElementPool;

template <class T>
class Element {
 public:
  // The next element, or null when this is the last one or is detached.
  Element* Next() const {
    Element* n = next_;
    if (list_ != nullptr && n != &list_->root_) return n;
    return nullptr;
  }
  // The previous element, or null when this is the first one or is detached.
  Element* Prev() const {
    Element* p = prev_;
    if (list_ != nullptr && p != &list_->root_) return p;
    return nullptr;
  }

  T Value{};

 private:
  friend class List<T>;
  friend class ListElementPool<T>;

  Element() = default;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  Element* next_ = nullptr;
  Element* prev_ = nullptr;
  List<T>* list_ = nullptr;  // null while detached (in a pool)
};

// A free list of detached elements. Thread-safe.
template <class T>
class ListElementPool {
 public:
  // Elements kept for reuse beyond this count are freed, so a burst of gaps
  // does not pin its peak memory for the life of the process.
  static constexpr size_t kMaxIdle = 4096;

  ListElementPool() = default;
  ListElementPool(const ListElementPool&) = delete;
  ListElementPool& operator=(const ListElementPool&) = delete;
  ~ListElementPool() {
    for (Element<T>* e : free_) delete e;
  }

  // A detached element holding T{}.
  Element<T>* Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        Element<T>* e = free_.back();
        free_.pop_back();
        return e;
      }
    }
    return new Element<T>();
  }

  // Takes back a detached element.
  void Put(Element<T>* e) {
    e->Value = T{};
    e->next_ = e->prev_ = nullptr;
    e->list_ = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kMaxIdle) {
        free_.push_back(e);
        return;
      }
    }
    delete e;
  }

  // Number of idle elements (for tests).
  size_t Idle() const {
    std::lock_guard<std::mutex> lock(mu_);
    return free_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Element<T>*> free_;
};

// A pool whose elements start out holding T{}. Lists keep a reference to it,
// so it lives as long as its longest-living list.
template <class T>
std::shared_ptr<ListElementPool<T>> NewPool() {
  return std::make_shared<ListElementPool<T>>();
}

template <class T>
class List {
 public:
  // An empty list that allocates and frees its elements itself.
  List() { Init(); }
  // An empty list taking its elements from `pool` (may be null).
  explicit List(std::shared_ptr<ListElementPool<T>> pool) : pool_(std::move(pool)) { Init(); }

  List(const List&) = delete;
  List& operator=(const List&) = delete;
  // Moving re-points every element at the new list: O(Len()). The
  // moved-from list is empty and keeps using the same pool.
  List(List&& o) noexcept : pool_(o.pool_) {
    Init();
    adopt(o);
  }
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      Init();
      pool_ = o.pool_;
      adopt(o);
    }
    return *this;
  }
  ~List() { Init(); }

  // Empties the list; its elements go back to the pool (or are freed).
  void Init() {
    if (root_.next_ != nullptr) {
      Element<T>* e = root_.next_;
      while (e != &root_) {
        Element<T>* next = e->next_;
        release(e);
        e = next;
      }
    }
    root_.next_ = root_.prev_ = &root_;
    len_ = 0;
  }

  size_t Len() const { return len_; }

  // The first element, or null when the list is empty.
  Element<T>* Front() const { return len_ == 0 ? nullptr : root_.next_; }
  // The last element, or null when the list is empty.
  Element<T>* Back() const { return len_ == 0 ? nullptr : root_.prev_; }

  // Inserts v at the front and returns its element.
  Element<T>* PushFront(T v) { return insertValue(std::move(v), &root_); }

  // Inserts v right after `mark` and returns its element; null, with the
  // list unchanged, when `mark` is not an element of this list.
  Element<T>* InsertAfter(T v, Element<T>* mark) {
    if (mark == nullptr || mark->list_ != this) return nullptr;
    return insertValue(std::move(v), mark);
  }

  // Returns e's value (e is not null). When e belongs to this list it is
  // unlinked and handed back (e must not be used afterwards); otherwise
  // nothing changes.
  T Remove(Element<T>* e) {
    if (e->list_ != this) return e->Value;
    T v = std::move(e->Value);
    e->prev_->next_ = e->next_;
    e->next_->prev_ = e->prev_;
    --len_;
    release(e);
    return v;
  }

 private:
  friend class Element<T>;

  Element<T>* insertValue(T v, Element<T>* at) {
    Element<T>* e = pool_ ? pool_->Get() : new Element<T>();
    e->Value = std::move(v);
    e->prev_ = at;
    e->next_ = at->next_;
    at->next_ = e;
    e->next_->prev_ = e;
    e->list_ = this;
    ++len_;
    return e;
  }

  void release(Element<T>* e) {
    e->next_ = e->prev_ = nullptr;
    e->list_ = nullptr;
    if (pool_) {
      pool_->Put(e);
    } else {
      delete e;
    }
  }

  // Takes over o's elements; this list is empty, o is left empty.
  void adopt(List& o) {
    if (o.len_ == 0) {
      o.Init();
      return;
    }
    root_.next_ = o.root_.next_;
    root_.prev_ = o.root_.prev_;
    root_.next_->prev_ = &root_;
    root_.prev_->next_ = &root_;
    len_ = o.len_;
    for (Element<T>* e = root_.next_; e != &root_; e = e->next_) e->list_ = this;
    o.root_.next_ = o.root_.prev_ = &o.root_;
    o.len_ = 0;
  }

  Element<T> root_;  // sentinel: closes the ring, holds no value
  size_t len_ = 0;
  std::shared_ptr<ListElementPool<T>> pool_;
};

// An empty list that takes its elements from `pool` and returns them to it.
template <class T>
List<T> NewWithPool(std::shared_ptr<ListElementPool<T>> pool) {
  return List<T>(std::move(pool));
}

}  // namespace quic::utils
