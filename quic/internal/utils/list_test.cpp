/*
 * Checks the ring links of List in both directions, which list an element belongs to, and the
 * traffic between lists and their element pool. Most checks go through a helper that compares a
 * forward walk, a backward walk and the length with the expected values. The pool cases count idle
 * elements and compare addresses or reference counts to show that elements are reused and let go
 * of their values.
 */
#include "quic/internal/utils/list.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace quic::utils {
namespace {

template <class T>
std::vector<T> forward(const List<T>& l) {
  std::vector<T> out;
  for (Element<T>* e = l.Front(); e != nullptr; e = e->Next()) out.push_back(e->Value);
  return out;
}

template <class T>
std::vector<T> backward(const List<T>& l) {
  std::vector<T> out;
  for (Element<T>* e = l.Back(); e != nullptr; e = e->Prev()) out.push_back(e->Value);
  return out;
}

// Both directions agree with `want` and with Len().
template <class T>
void expectList(const List<T>& l, const std::vector<T>& want) {
  EXPECT_EQ(l.Len(), want.size());
  EXPECT_EQ(forward(l), want);
  // The backward walk is needed as well: a wrong prev_ link would leave the forward walk intact.
  EXPECT_EQ(backward(l), std::vector<T>(want.rbegin(), want.rend()));
}

TEST(List, EmptyListHasNoFront) {
  List<int> l;
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
}

TEST(List, PushFrontAndInsertAfterLinkBothWays) {
  List<int> l;
  Element<int>* three = l.PushFront(3);
  Element<int>* one = l.PushFront(1);
  ASSERT_NE(l.InsertAfter(2, one), nullptr);
  Element<int>* four = l.InsertAfter(4, three);
  ASSERT_NE(four, nullptr);
  expectList(l, {1, 2, 3, 4});
  // The neighbour here is the sentinel that closes the ring, which Prev and Next report as null.
  EXPECT_EQ(one->Prev(), nullptr);
  EXPECT_EQ(four->Next(), nullptr);
  EXPECT_EQ(l.Front(), one);
}

TEST(List, RemoveUnlinksFromEveryPosition) {
  struct removeCase {
    const char* name;
    // Serves as both index and expected value, because byValue[i] holds the element with value i.
    int victim;
    std::vector<int> want;
  };
  const removeCase cases[] = {
      {"first", 0, {1, 2}},
      {"middle", 1, {0, 2}},
      {"last", 2, {0, 1}},
  };
  for (const removeCase& c : cases) {
    SCOPED_TRACE(c.name);
    List<int> l;
    // Pushing at the front reverses the order, so 2, 1, 0 gives the list 0, 1, 2.
    Element<int>* e2 = l.PushFront(2);
    Element<int>* e1 = l.PushFront(1);
    Element<int>* e0 = l.PushFront(0);
    Element<int>* byValue[] = {e0, e1, e2};
    EXPECT_EQ(l.Remove(byValue[c.victim]), c.victim);
    expectList(l, c.want);
  }
}

TEST(List, ElementsOfAnotherListChangeNothing) {
  List<int> a;
  List<int> b;
  Element<int>* inA = a.PushFront(1);
  b.PushFront(10);

  EXPECT_EQ(b.InsertAfter(2, inA), nullptr);
  // For a foreign element Remove returns a copy of the value instead of moving it out, so a still
  // holds 1.
  EXPECT_EQ(b.Remove(inA), 1);
  expectList(a, {1});
  expectList(b, {10});
}

TEST(List, ValuesCanBeChangedInPlace) {
  struct interval {
    int Start = 0, End = 0;
    bool operator==(const interval&) const = default;
  };
  List<interval> l;
  Element<interval>* e = l.PushFront({0, 100});
  e->Value.Start = 10;
  EXPECT_EQ(l.Front()->Value, (interval{10, 100}));
}

TEST(List, PooledElementsAreReused) {
  auto pool = NewPool<int>();
  List<int> l = NewWithPool<int>(pool);
  Element<int>* only = l.PushFront(5);
  EXPECT_EQ(pool->Idle(), 0u);

  // Removing the only element empties the list and returns the element.
  EXPECT_EQ(l.Remove(only), 5);
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(pool->Idle(), 1u);

  // The next insertion takes that element back, holding the new value only.
  Element<int>* again = l.PushFront(6);
  // The pool held one idle element, so the same address must come back.
  EXPECT_EQ(again, only);
  EXPECT_EQ(pool->Idle(), 0u);
  expectList(l, {6});
}

TEST(List, PooledElementsDropTheirValue) {
  auto pool = NewPool<std::shared_ptr<int>>();
  auto held = std::make_shared<int>(1);
  {
    List<std::shared_ptr<int>> l(pool);
    l.PushFront(held);
    l.PushFront(held);
    // One reference is held here and one by each of the two elements.
    ASSERT_EQ(held.use_count(), 3);
  }  // the destructor hands both elements back
  EXPECT_EQ(pool->Idle(), 2u);
  // Put overwrites each value with T{}, so idle elements don't keep the object alive and the count
  // falls from 3 to 1.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(List, InitEmptiesIntoThePool) {
  auto pool = NewPool<int>();
  List<int> l(pool);
  for (int i = 0; i < 4; ++i) l.PushFront(i);
  l.Init();
  expectList(l, {});
  EXPECT_EQ(pool->Idle(), 4u);
  // Init links the sentinel back to itself, so the list is usable again at once.
  l.PushFront(1);
  expectList(l, {1});
}

TEST(List, MovedListKeepsItsElements) {
  auto pool = NewPool<int>();
  List<int> a(pool);
  Element<int>* first = a.PushFront(2);
  a.PushFront(1);
  a.InsertAfter(3, first);

  List<int> b(std::move(a));
  expectList(b, {1, 2, 3});
  // The elements now belong to b: a treats them as foreign.
  EXPECT_EQ(a.InsertAfter(9, first), nullptr);  // NOLINT(bugprone-use-after-move)
  ASSERT_NE(b.InsertAfter(9, first), nullptr);
  expectList(b, {1, 2, 9, 3});
  expectList(a, {});

  List<int> c;
  c.PushFront(100);
  // The list c has no pool, so its element 100 must be freed before c takes over the pool of b; in
  // the other order it would end up in that pool.
  c = std::move(b);
  expectList(c, {1, 2, 9, 3});
  // The pointer has stayed valid through two moves, since moving changes an element's owner and
  // not its address.
  EXPECT_EQ(c.Remove(first), 2);
  expectList(c, {1, 9, 3});
}

TEST(List, PoolKeepsABoundedNumberOfIdleElements) {
  auto pool = NewPool<int>();
  {
    List<int> l(pool);
    // These elements are alive together, so the destructor returns 4106 of them: the first 4096
    // are kept and the last 10 deleted.
    for (size_t i = 0; i < ListElementPool<int>::kMaxIdle + 10; ++i) l.PushFront(static_cast<int>(i));
  }
  EXPECT_EQ(pool->Idle(), ListElementPool<int>::kMaxIdle);
}

}  // namespace
}  // namespace quic::utils
