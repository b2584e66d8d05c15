#include "zelk/builder.h"

#include "zelk/tree_store/page_store/file_backend.h"

namespace zelk {

Builder Database::builder() { return Builder(); }

base::Result<std::unique_ptr<Database>, DatabaseError> Builder::create(
    const std::string& path) const {
  auto backend = TRY(FileBackend::open(path));
  const bool created = backend->created();
  return Database::open(std::move(backend), page_size_, region_size_, cache_budget_,
                        repair_callback_, created);
}

base::Result<std::unique_ptr<Database>, DatabaseError> Builder::open(
    const std::string& path) const {
  auto backend = TRY(FileBackend::open_existing(path));
  return Database::open(std::move(backend), page_size_, region_size_, cache_budget_,
                        repair_callback_, false);
}

base::Result<std::unique_ptr<Database>, DatabaseError> Builder::create_with_backend(
    std::unique_ptr<StorageBackend> backend) const {
  return Database::open(std::move(backend), page_size_, region_size_, cache_budget_,
                        repair_callback_);
}

}  // namespace zelk
