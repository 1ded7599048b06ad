// Concrete messages of one operation: a received body taken apart and
// recognised against formats, or a message built from a format and tag
// values and encoded. Used under the facade's lock only.
#pragma once

#include <tolva/tolva.h>
#include <tolva/tolvax/collections.h>

#include <cstdint>
#include <vector>

namespace TolvaX::detail {

// One item of a received body, in pre-order.
struct ReceivedItem {
    uint32_t type = 0;    // 0 for a format outside the fourteen
    uint32_t count = 0;   // elements, or members a list announces
    uint32_t offset = 0;  // its elements in ReceivedMessage::data (host order)
    uint32_t bytes = 0;
    // Index just past the item's subtree: a list's members are the items from
    // index + 1 on, each followed by its own subtree. A list that announces
    // more members than the body holds simply ends early; its missing
    // members are empty slots.
    uint32_t end = 0;
    // The format item that recognised it in the last comparison.
    const CMsgFmtItem* matched = nullptr;
};

class ReceivedMessage {
  public:
    // Takes the body apart with the raw item functions. Never reads past
    // BodyLength: a body cut short is marked malformed and matches nothing.
    void Decode(const EventData& received);

    // 0 match, 51, 52 or 53. On 0 the items carry the format items that
    // recognised them.
    long Match(const CMsgFmt& format);
    // The first format of the collection that matches: 0, 9, 10 or 11.
    long FindFormat(const CMsgFmtCollection& formats, const CMsgFmt** found);
    // Stores the recognised values into the tags (after a match); always 0.
    long Store(CTagCollection& tags) const;

    uint32_t stream = 0;
    uint32_t function = 0;
    bool wbit = false;
    bool malformed = false;
    std::vector<ReceivedItem> items;
    std::vector<uint8_t> data;

    // Gives back memory that one large message left behind.
    void Trim();

  private:
    struct OpenList {
        uint32_t index;
        uint32_t remaining;
    };
    std::vector<OpenList> open_;
    mutable std::vector<CTag*> touched_;

    long CompareItem(const CMsgFmtItem& f, uint32_t v);
};

// One item of a message to encode; data points into a format or a tag value.
struct OutgoingItem {
    uint32_t type = 0;
    uint32_t count = 0;
    const uint8_t* data = nullptr;
    size_t bytes = 0;
};

class OutgoingMessage {
  public:
    // False when an item cannot be filled.
    bool Build(const CMsgFmt& format, CTagCollection& tags);
    // Bytes of the encoded body.
    size_t EncodedSize() const;
    // Writes the body into size bytes at out (EncodedSize()); false when an
    // item cannot be encoded.
    bool EncodeInto(uint8_t* out, size_t size) const;
    bool Encode(std::vector<uint8_t>& body) const;

  private:
    bool BuildItem(const CMsgFmtItem& f, CTagCollection& tags, uint64_t pass);
    bool Append(uint32_t type, long count, const uint8_t* data, size_t bytes);

    std::vector<OutgoingItem> items_;
};

// The tag that a format item names in a tag collection, or null.
CTag* TagOf(const CMsgFmtItem& item, const CTagCollection& tags);

// Looks up the registered collections and the format msgName and builds the
// message: 7, 8, 3, 57 or 0.
long BuildMessage(const char* fmtNickName, const char* msgName, const char* tagNickName,
                  CMsgFmtCollection** formatsOut, const CMsgFmt** formatOut,
                  OutgoingMessage& message);

}  // namespace TolvaX::detail
