/*
 * Implements the structural tree checks and the reopening of a store that already holds a tree. A
 * recursive walk hands each subtree the key range it may use, while one set of facts and one last
 * key are shared by the whole walk. The facts it gathers are what the page accounting later
 * balances against the freed, allocated and committed pages. Broken trees are reported as gtest
 * failures, but checksum verification returns a bool and a failed reopening throws.
 */
#include "tree_fixture.h"

#include "zelk/tree_store/page_checks.h"

namespace zelk::testing {
namespace {

struct Walker {
  TransactionalMemory& mem;
  const TreeShape& shape;
  TreeFacts facts;
  // Carried from leaf to leaf, so the first key of a leaf is also compared with the last key of
  // the leaf before it.
  std::optional<ByteString> last_key;

  // Walks the subtree; keys must lie in (low, high].
  void walk(PageNumber number, size_t depth, std::optional<ByteString> low,
            std::optional<ByteString> high) {
    facts.pages.push_back(number);
    auto page = mem.get_page(number, CacheHint::CheckWriteBuffer);
    // A failed ASSERT ends this call only; the parent goes on with its next child, so the facts
    // can be incomplete after a failure.
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    auto kind = check_tree_page(*page, shape);
    ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
    if (*kind == LEAF) {
      // The root has depth 1, so 0 means that no leaf has been seen; the first leaf sets the
      // height for all others.
      if (facts.height == 0) facts.height = depth;
      EXPECT_EQ(facts.height, depth) << "leaves at different depths";
      LeafAccessor leaf(page->memory(), shape.key_width, shape.value_width);
      ASSERT_GE(leaf.num_pairs(), 1u);
      for (size_t i = 0; i < leaf.num_pairs(); ++i) {
        ByteView key = leaf.key_unchecked(i);
        if (last_key) {
          EXPECT_TRUE(shape.compare(*last_key, key) < 0) << "keys out of order";
        }
        if (low) {
          EXPECT_TRUE(shape.compare(key, *low) > 0) << "key below its separator range";
        }
        if (high) {
          EXPECT_TRUE(shape.compare(key, *high) <= 0) << "key above its separator";
        }
        // Copied because the key is a view into this page, which is not held after the call
        // returns.
        last_key = ByteString(key.begin(), key.end());
        ++facts.entries;
      }
      return;
    }
    BranchAccessor branch(page->memory(), shape.key_width);
    ASSERT_GE(branch.num_keys(), 1u);
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      if (*branch.child_checksum(i) == PENDING_CHECKSUM) facts.pending_anywhere = true;
      // Child i gets the keys above separator i-1 up to and including separator i, and the outer
      // children inherit the parent's bounds. Separators 10 and 20 within (5, 30] give (5, 10],
      // (10, 20] and (20, 30].
      std::optional<ByteString> child_low = low, child_high = high;
      if (i > 0) {
        ByteView k = *branch.key(i - 1);
        child_low = ByteString(k.begin(), k.end());
      }
      if (i < branch.num_keys()) {
        ByteView k = *branch.key(i);
        child_high = ByteString(k.begin(), k.end());
        if (i > 0) {
          EXPECT_TRUE(shape.compare(*branch.key(i - 1), k) < 0) << "separators out of order";
        }
      }
      walk(*branch.child_page(i), depth + 1, child_low, child_high);
    }
  }
};

}  // namespace

TreeFacts check_tree(TransactionalMemory& mem, const std::optional<BtreeHeader>& root,
                     const TreeShape& shape) {
  Walker w{mem, shape, {}, std::nullopt};
  if (root) {
    w.walk(root->root, 1, std::nullopt, std::nullopt);
    EXPECT_EQ(w.facts.entries, root->length) << "entry count of the header";
  }
  return w.facts;
}

void Store::reopen_with_tree(const std::optional<BtreeHeader>& root, const TreeShape& shape) {
  reopen();
  if (!root) return;
  std::vector<PageNumber> pages;
  auto walk = AllPageNumbersBtreeIter::create(*root, shape, mem, CacheHint::CheckWriteBuffer);
  if (!walk) throw std::runtime_error("walk failed");
  while (true) {
    auto p = walk->next();
    if (!p || !*p) break;
    pages.push_back(**p);
  }
  reopen();  // again, so that no page of the tree sits in the cache
  // The marks go to the new page manager, since reopening discards the old one along with its
  // allocator state. That is why the page numbers were collected beforehand.
  for (PageNumber p : pages) mem->mark_page_allocated(p);
}

bool verify_tree(const std::shared_ptr<TransactionalMemory>& mem,
                 const std::optional<BtreeHeader>& root, const TreeShape& shape) {
  RawBtree tree{root, shape.key_width, shape.value_width, [mem](PageNumber p) {
                  return mem->get_page(p, CacheHint::CheckWriteBuffer);
                }};
  auto ok = tree.verify_checksum();
  return ok.has_value() && *ok;
}

std::set<PageNumber> expect_pages_accounted(Store& store, const TreeFacts& facts,
                                            const std::set<PageNumber>& committed) {
  std::set<PageNumber> reachable(facts.pages.begin(), facts.pages.end());
  EXPECT_EQ(reachable.size(), facts.pages.size()) << "a page reached twice";
  std::set<PageNumber> accounted = reachable;
  for (PageNumber p : store.freed->pages) {
    EXPECT_TRUE(accounted.insert(p).second) << "page both reachable and freed: " << p.debug_string();
  }
  std::set<PageNumber> owned = committed;
  for (PageNumber p : store.tracked()) EXPECT_TRUE(owned.insert(p).second) << "committed page tracked";
  // If committed pages are A and B and the transaction replaces B with C, then A and C are
  // reachable, B is freed and C is tracked, so both sides hold A, B and C. A leaked page would be
  // missing on the left.
  EXPECT_EQ(accounted, owned);
  return reachable;
}

}  // namespace zelk::testing
