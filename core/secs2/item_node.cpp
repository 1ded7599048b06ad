#include "core/secs2/item_node.h"

#include <tolva/hsms_ss.h>

#include "core/secs2/byte_order.h"
#include "core/secs2/raw_items.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace SECSII {

namespace {

using Raw::FormatElementSize;

constexpr uint64_t kMaxLength = 0xFFFFFF;

bool IsList(const ITEM_NODE& node) {
    return node.format == LIST_TYPE;
}

// A stack that lives in place up to N entries and on the heap beyond, so the
// usual shallow trees cost no allocation while deep ones are limited by
// memory only.
template <typename T, size_t N>
class Stack {
  public:
    bool empty() const { return size_ == 0; }
    T& back() { return size_ <= N ? local_[size_ - 1] : spill_.back(); }
    void push_back(const T& value) {
        if (size_ < N) {
            local_[size_] = value;
        } else {
            spill_.push_back(value);
        }
        ++size_;
    }
    void pop_back() {
        if (size_ > N)
            spill_.pop_back();
        --size_;
    }

  private:
    T local_[N];
    size_t size_ = 0;
    std::vector<T> spill_;
};

// Visits the tree in pre-order (a list before its members) with an explicit
// stack of sibling ranges. visit returns false to stop the walk.
template <typename Visit>
bool Walk(const ITEM_NODE* root, Visit visit) {
    struct Siblings {
        const ITEM_NODE* next;
        uint32_t left;
    };
    Stack<Siblings, 32> stack;
    const ITEM_NODE* node = root;
    for (;;) {
        if (!visit(*node))
            return false;
        if (IsList(*node) && node->count > 0 && node->members != nullptr) {
            stack.push_back({node->members, node->count});
        }
        while (!stack.empty() && stack.back().left == 0)
            stack.pop_back();
        if (stack.empty())
            return true;
        node = stack.back().next++;
        --stack.back().left;
    }
}

// The length field of a node: members for a list, data bytes otherwise; 0
// outside the tables.
uint64_t LengthOf(const ITEM_NODE& node) {
    return static_cast<uint64_t>(node.count) * FormatElementSize(node.format);
}

unsigned int LengthBytes(uint64_t length) {
    return length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 3;
}

}  // namespace

std::optional<size_t> EncodedItemSize(const ITEM_NODE* node) {
    if (node == nullptr)
        return 0;
    size_t size = 0;
    const bool ok = Walk(node, [&](const ITEM_NODE& n) {
        const uint64_t length = LengthOf(n);
        if (length > kMaxLength)
            return false;
        if (FormatElementSize(n.format) == 0) {
            size += 2;
            return true;
        }
        if (IsList(n) ? (n.count > 0 && n.members == nullptr) : (length > 0 && n.data == nullptr)) {
            return false;
        }
        size += 1 + LengthBytes(length) + (IsList(n) ? 0 : length);
        return true;
    });
    return ok ? std::optional<size_t>(size) : std::nullopt;
}

void EncodeItem(const ITEM_NODE* node, uint8_t* out, size_t& pos) {
    if (node == nullptr)
        return;
    Walk(node, [&](const ITEM_NODE& n) {
        const unsigned int elementSize = FormatElementSize(n.format);
        if (elementSize == 0) {
            out[pos++] = static_cast<uint8_t>(n.format);
            out[pos++] = 0;
            return true;
        }
        const uint64_t length = LengthOf(n);
        const unsigned int k = LengthBytes(length);
        out[pos] = static_cast<uint8_t>(n.format + k - 1);
        detail::PutBigEndian(out + pos + 1, static_cast<uint32_t>(length), k);
        pos += 1 + k;
        if (!IsList(n) && length > 0) {
            detail::CopyElements(out + pos, static_cast<const uint8_t*>(n.data), length,
                                 elementSize);
            pos += length;
        }
        return true;
    });
}

std::optional<std::vector<uint8_t>> EncodeItemTree(const ITEM_NODE* node) {
    const std::optional<size_t> size = EncodedItemSize(node);
    if (!size)
        return std::nullopt;
    std::vector<uint8_t> body(*size);
    size_t pos = 0;
    EncodeItem(node, body.data(), pos);
    return body;
}

const uint8_t* ParseItem(ITEM_NODE* node, const uint8_t* pos, const uint8_t* end) {
    if (node == nullptr || pos == nullptr || end == nullptr)
        return nullptr;
    *node = ITEM_NODE{};
    struct OpenList {
        ITEM_NODE* members;
        uint32_t count;
        uint32_t next;
    };
    Stack<OpenList, 32> open;
    // Members announced by the open lists that have not begun yet; each needs
    // at least one byte of its own.
    uint64_t pending = 0;
    ITEM_NODE* cur = node;
    const uint8_t* p = pos;
    try {
        for (;;) {
            if (p >= end)
                return nullptr;
            const unsigned int lengthBytes = p[0] & 3u;
            if (static_cast<size_t>(end - p) <= lengthBytes)
                return nullptr;
            const uint32_t length = detail::GetBigEndian(p + 1, lengthBytes);
            const int32_t format = (p[0] & 0xFC) + 1;
            p += 1 + lengthBytes;
            const auto remaining = static_cast<uint64_t>(end - p);
            // The format is set only once the item is known to be whole: a cut
            // item stays an empty node, of which a dump prints nothing.
            if (format == LIST_TYPE) {
                if (length > 0) {
                    if (pending + length > remaining)
                        return nullptr;
                    void* members = std::calloc(length, sizeof(ITEM_NODE));
                    if (members == nullptr)
                        return nullptr;
                    cur->format = format;
                    cur->members = static_cast<ITEM_NODE*>(members);
                    cur->count = length;
                    pending += length;
                    open.push_back({cur->members, length, 0});
                } else {
                    cur->format = format;
                }
            } else if (length > 0) {
                if (length > remaining)
                    return nullptr;
                cur->format = format;
                const unsigned int elementSize = FormatElementSize(format);
                // No buffer where there is no whole element to hold: a node
                // with count 0 keeps nothing that a release would miss.
                if (elementSize != 0 && length >= elementSize) {
                    void* data = std::calloc(length, 1);
                    if (data == nullptr)
                        return nullptr;
                    detail::CopyElements(static_cast<uint8_t*>(data), p, length, elementSize);
                    cur->data = data;
                    cur->count = length / elementSize;
                }
                p += length;
            } else {
                cur->format = format;
            }
            while (!open.empty() && open.back().next == open.back().count)
                open.pop_back();
            if (open.empty())
                return p;
            cur = &open.back().members[open.back().next++];
            --pending;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ReleaseItem(ITEM_NODE* node) noexcept {
    if (node == nullptr || node->count == 0 || node->format == 0)
        return;
    // A node without members of its own: free its data (a list has none).
    const auto releaseLeaf = [](ITEM_NODE* n) {
        if (n->count != 0 && n->format != 0) {
            if (!IsList(*n))
                std::free(n->data);
            *n = ITEM_NODE{};
        }
    };
    const auto hasMembers = [](const ITEM_NODE* n) {
        return IsList(*n) && n->count > 0 && n->members != nullptr;
    };
    if (!hasMembers(node)) {
        releaseLeaf(node);
        return;
    }
    // Depth first without a stack: a list entered keeps its parent in its
    // data field (unused by lists), and its count falls as its members, last
    // first, are released.
    ITEM_NODE* cur = node;
    for (;;) {
        if (cur->count > 0) {
            ITEM_NODE* child = &cur->members[--cur->count];
            if (hasMembers(child)) {
                child->data = cur;
                cur = child;
            } else {
                releaseLeaf(child);
            }
            continue;
        }
        ITEM_NODE* parent = cur == node ? nullptr : static_cast<ITEM_NODE*>(cur->data);
        std::free(cur->members);
        *cur = ITEM_NODE{};
        if (parent == nullptr)
            return;
        cur = parent;
    }
}

uint64_t ItemDataSize(const ITEM_NODE* node) {
    if (node == nullptr)
        return 0;
    uint64_t size = 0;
    Walk(node, [&](const ITEM_NODE& n) {
        if (!IsList(n))
            size += LengthOf(n);
        return true;
    });
    return size;
}

}  // namespace SECSII

// The node accessors of the HSMS-SS family: plain reads of the tree.
extern "C" {

ITEM_NODE* HSMS_SS_InitialReceivedMessageData(RECEIVE_DATA* record) {
    return record != nullptr ? record->pItem : nullptr;
}

ITEM_NODE* HSMS_SS_GetListItemData(ITEM_NODE* node, uint32_t* count) {
    if (node == nullptr)
        return nullptr;
    if (count != nullptr)
        *count = node->count;
    return node->members;
}

unsigned long HSMS_SS_GetItemLength(ITEM_NODE* node) {
    return node != nullptr ? node->count : 0;
}

ITEM_NODE* HSMS_SS_GetItemData(ITEM_NODE* node, long total, long index, unsigned long count,
                               long format, void* data) {
    if (node == nullptr || total < 1 || index < 0 || index >= total)
        return node;
    if (format != LIST_TYPE && data != nullptr && node->data != nullptr) {
        // Element sizes by the caller's format (1 outside the tables), but
        // never more than the node holds.
        const auto size = [](long f) -> uint64_t {
            const unsigned int s = SECSII::Raw::FormatElementSize(f);
            return s != 0 ? s : 1;
        };
        const uint64_t wanted = static_cast<uint64_t>(count) * size(format);
        const uint64_t held = static_cast<uint64_t>(node->count) * size(node->format);
        std::memcpy(data, node->data, static_cast<size_t>(wanted < held ? wanted : held));
    }
    return index + 1 < total ? node + 1 : node;
}

}  // extern "C"
