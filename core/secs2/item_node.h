// Operations on ITEM_NODE trees: encode, parse, release, data size. Both
// drivers build and take apart item trees with them.
//
// Trees handed to ReleaseItem come entirely from the C heap (malloc/calloc),
// as ParseItem builds them. Every operation walks the tree without recursion,
// so the nesting depth is limited by memory only.
#pragma once

#include <tolva/records.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace SECSII {

// Bytes EncodeItem writes for the tree. Nothing when the tree cannot be
// encoded: an item longer than 16,777,215 bytes (or a list of more members),
// or a node whose count promises elements or members it holds no pointer to.
std::optional<size_t> EncodedItemSize(const ITEM_NODE* node);

// Writes the tree at out + pos, depth first, and advances pos. out must have
// room for EncodedItemSize(node) more bytes; a tree it refuses is not encoded.
void EncodeItem(const ITEM_NODE* node, uint8_t* out, size_t& pos);

// The whole tree as a body; an empty body for a null tree; nothing when
// EncodedItemSize refuses the tree.
std::optional<std::vector<uint8_t>> EncodeItemTree(const ITEM_NODE* node);

// Fills node (its previous contents are overwritten, not released) from the
// item at pos and, for a list, from its members that follow. Returns the
// position after the item (after its last member for a list), or null when
// the bytes up to end do not hold the item: a length or data byte at or past
// end, a list announcing more members than the remaining bytes could begin,
// or no memory. On failure the node holds what was filled so far;
// ReleaseItem frees it.
const uint8_t* ParseItem(ITEM_NODE* node, const uint8_t* pos, const uint8_t* end);

// Frees what the node holds (for a list, all its members with theirs) and
// zeroes it; a node with count 0 or format 0 is left alone. The node itself
// is not freed.
void ReleaseItem(ITEM_NODE* node) noexcept;

// Element bytes in the tree, headers not counted; 0 for a null node.
uint64_t ItemDataSize(const ITEM_NODE* node);

}  // namespace SECSII
