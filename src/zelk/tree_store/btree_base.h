// The B-tree page layer in one include: leaf and branch page views,
// builders and in-place editors, page checks, checksums and page walks.
#pragma once

#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/tree_shape.h"
