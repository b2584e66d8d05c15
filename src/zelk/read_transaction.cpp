/*
 * Builds a read transaction on the current data root: the table tree gets copies of guard and mem,
 * because the originals are moved into the transaction after it opens.
 */
#include "zelk/read_transaction.h"

#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

base::Result<ReadTransaction, TransactionError> ReadTransaction::create(
    std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionGuard> guard,
    bool missing_tables_empty) {
  auto root = mem->get_data_root();
  auto tree = TableTree::create(root, CacheHint::CommittedOnly, guard, mem);
  if (!tree) return base::fail(TransactionError(std::move(tree).error()));
  return ReadTransaction(std::move(mem), std::move(*tree), std::move(guard), missing_tables_empty);
}

}  // namespace zelk
