// The SECSII_ functions: encoder and decoder behind handles.
//
// Live objects are kept in a registry keyed by their handle values, and a
// handle is looked up there before anything is done with it: a null, deleted
// or foreign handle, or one of the other class, is simply not found, and its
// memory is never read. The registry owns the objects; deleting erases them.
#include <tolva/secs2/decoder.h>
#include <tolva/secs2/encoder.h>
#include <tolva/secsii.h>

#include "core/secs2/item_header.h"
#include "core/secs2/raw_items.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace SECSII {
namespace {

template <typename Object>
class Registry {
  public:
    // Takes object over; returns its handle.
    void* Add(std::unique_ptr<Object> object) {
        void* handle = HandleOf(object.get());
        const std::lock_guard lock(mutex_);
        objects_.emplace(handle, std::move(object));
        return handle;
    }
    // The live object of that handle, or null.
    Object* Find(const void* handle) const {
        if (handle == nullptr)
            return nullptr;
        const std::lock_guard lock(mutex_);
        const auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second.get();
    }
    // Takes the object out; destroyed by the caller outside the lock.
    std::unique_ptr<Object> Remove(const void* handle) {
        const std::lock_guard lock(mutex_);
        auto node = objects_.extract(handle);
        return node.empty() ? nullptr : std::move(node.mapped());
    }

  private:
    static void* HandleOf(CEncoder* encoder) { return static_cast<tag_Encoder*>(encoder); }
    static void* HandleOf(CDecoder* decoder) { return static_cast<tag_Decoder*>(decoder); }

    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::unique_ptr<Object>> objects_;
};

Registry<CEncoder>& Encoders() {
    static Registry<CEncoder> registry;
    return registry;
}

Registry<CDecoder>& Decoders() {
    static Registry<CDecoder> registry;
    return registry;
}

// Runs body on the live object behind handle. `missing` when the registry has
// none (a deleted, foreign or other-class handle), `thrown` when body throws:
// no exception leaves an exported function.
template <typename Object, typename Body>
long With(Registry<Object>& registry, const void* handle, long missing, long thrown, Body body) {
    try {
        Object* object = registry.Find(handle);
        return object == nullptr ? missing : body(*object);
    } catch (...) {
        return thrown;
    }
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace
}  // namespace SECSII

using namespace SECSII;

extern "C" {

void* SECSII_CreateEncoder(void) {
    try {
        return Encoders().Add(std::make_unique<CEncoder>());
    } catch (...) {
        return nullptr;
    }
}

long SECSII_DeleteEncoder(void* encoder) {
    if (encoder == nullptr)
        return 1;
    try {
        return Encoders().Remove(encoder) != nullptr ? 0 : 3;
    } catch (...) {
        return 4;
    }
}

long SECSII_AddItemToEncoder(void* encoder, int format, unsigned int count, const void* data,
                             unsigned int size) {
    return With(Encoders(), encoder, 3, 4, [&](CEncoder& object) -> long {
        return object.AddItem(ItemType(format), count, static_cast<const unsigned char*>(data),
                              size);
    });
}

long SECSII_AddEncoderToEncoder(void* encoder, void* other) {
    if (encoder == nullptr)
        return 1;
    if (other == nullptr)
        return 2;
    return With(Encoders(), encoder, 3, 5, [&](CEncoder& object) -> long {
        const CEncoder* source = Encoders().Find(other);
        if (source == nullptr)
            return 4;
        return object.AddItem(*source);
    });
}

long SECSII_GetRawDataSize(void* encoder, uint32_t* size) {
    if (encoder == nullptr)
        return 1;
    if (size == nullptr)
        return 2;
    return With(Encoders(), encoder, 3, 4, [&](CEncoder& object) -> long {
        if (object.Size() > std::numeric_limits<uint32_t>::max())
            return 4;
        *size = static_cast<uint32_t>(object.Size());
        return 0;
    });
}

long SECSII_GetRawData(void* encoder, unsigned char* buffer, unsigned int bufferSize) {
    if (encoder == nullptr)
        return 1;
    if (buffer == nullptr)
        return 2;
    return With(Encoders(), encoder, 3, 5, [&](CEncoder& object) -> long {
        if (object.Size() > bufferSize)
            return 4;
        if (const unsigned char* bytes = object; bytes != nullptr)
            std::memcpy(buffer, bytes, object.Size());
        return 0;
    });
}

long SECSII_WriteToFile(void* encoder, const char* path) {
    if (encoder == nullptr)
        return 1;
    if (path == nullptr)
        return 2;
    return With(Encoders(), encoder, 5, 5, [&](CEncoder& object) -> long {
        File file(std::fopen(path, "wb"));
        if (file == nullptr)
            return 3;
        const unsigned int written = object.WriteToFile(file.get());
        // Bytes still in the stream's buffer count only once they reach the file.
        const bool closed = std::fclose(file.release()) == 0;
        return written > 0 && written == object.Size() && closed ? 0 : 4;
    });
}

void* SECSII_CreateDecoder(const unsigned char* data, unsigned int size) {
    if (data == nullptr && size != 0)
        return nullptr;
    try {
        return Decoders().Add(std::make_unique<CDecoder>(data, size));
    } catch (...) {
        return nullptr;
    }
}

void* SECSII_CreateDecoderFromFile(const char* path) {
    if (path == nullptr)
        return nullptr;
    try {
        File file(std::fopen(path, "rb"));
        if (file == nullptr)
            return nullptr;
        auto decoder = std::make_unique<CDecoder>(file.get());
        // A read error would leave part of the body: no decoder for it.
        if (std::ferror(file.get()))
            return nullptr;
        return Decoders().Add(std::move(decoder));
    } catch (...) {
        return nullptr;
    }
}

long SECSII_DeleteDecoder(void* decoder) {
    if (decoder == nullptr)
        return 1;
    try {
        return Decoders().Remove(decoder) != nullptr ? 0 : 2;
    } catch (...) {
        return 3;
    }
}

long SECSII_GetHeadItemAddress(void* decoder, unsigned char** item) {
    if (decoder == nullptr)
        return 1;
    if (item == nullptr)
        return 2;
    return With(Decoders(), decoder, 3, 3, [&](CDecoder& object) -> long {
        *item = const_cast<unsigned char*>(object.Head());
        return 0;
    });
}

long SECSII_GetNextItemAddress(void* decoder, unsigned char* item, unsigned char** next) {
    if (decoder == nullptr)
        return 1;
    if (item == nullptr)
        return 2;
    if (next == nullptr)
        return 3;
    return With(Decoders(), decoder, 3, 3, [&](CDecoder& object) -> long {
        *next = object.Next(item);
        return 0;
    });
}

long SECSII_GoToHeadItem(void* decoder) {
    if (decoder == nullptr)
        return 1;
    return With(Decoders(), decoder, 2, 3, [&](CDecoder& object) -> long {
        const long result = object.GoToHeadItem();
        return result == 0 ? 0 : result + 3;
    });
}

long SECSII_GoToNextItem(void* decoder) {
    if (decoder == nullptr)
        return 1;
    return With(Decoders(), decoder, 2, 3, [&](CDecoder& object) -> long {
        const long result = object.GoToNextItem();
        return result == 0 ? 0 : result + 3;
    });
}

long SECSII_GetCurrentItemTypeSizeLength(void* decoder, int32_t* format, uint32_t* size,
                                         uint32_t* length) {
    if (decoder == nullptr)
        return 1;
    if (format == nullptr)
        return 2;
    if (size == nullptr)
        return 3;
    if (length == nullptr)
        return 4;
    return With(Decoders(), decoder, 5, 6, [&](CDecoder& object) -> long {
        tag_ItemType type = ITEM_UNKNOWN;
        if (const long result = object.GetCurrentItemType(type); result != 0)
            return result + 10;
        *format = type;
        unsigned int bytes = 0;
        if (const long result = object.GetCurrentItemDataSize(bytes); result != 0)
            return result + 20;
        *size = bytes;
        unsigned int elements = 0;
        if (const long result = object.GetCurrentItemLength(elements); result != 0)
            return result + 30;
        *length = elements;
        return 0;
    });
}

long SECSII_GetCurrentItemData(void* decoder, unsigned char* buffer, unsigned int bufferSize) {
    if (decoder == nullptr)
        return 1;
    if (buffer == nullptr)
        return 2;
    return With(Decoders(), decoder, 3, 2, [&](CDecoder& object) -> long {
        const long result = object.GetCurrentItemData(buffer, bufferSize);
        return result == 0 ? 0 : result + 2;
    });
}

long SECSII_GetCurrentItemDataA(void* decoder, char* buffer, unsigned int bufferSize) {
    return SECSII_GetCurrentItemData(decoder, reinterpret_cast<unsigned char*>(buffer), bufferSize);
}

long SECSII_GetCurrentItemDataI4(void* decoder, int32_t* buffer, unsigned int bufferSize) {
    return SECSII_GetCurrentItemData(decoder, reinterpret_cast<unsigned char*>(buffer), bufferSize);
}

long SECSII_GetItemData(const unsigned char* item, unsigned char* buffer, unsigned int bufferSize) {
    if (item == nullptr)
        return 1;
    if (buffer == nullptr)
        return 2;
    const tag_ItemType type = CDecoder::ItemType(item);
    if (type == ITEM_UNKNOWN)
        return 3;
    if (type == ITEM_L)
        return 4;
    const unsigned int size = CDecoder::DataSize(item);
    if (size > bufferSize)
        return 5;
    if (size > 0)
        std::memcpy(buffer, item + Raw::HeaderSize(item), size);
    return 0;
}

long SECSII_GetItemTypeSizeLength(const unsigned char* item, int32_t* format, uint32_t* size,
                                  uint32_t* length) {
    if (item == nullptr)
        return 1;
    if (format == nullptr)
        return 2;
    if (size == nullptr)
        return 3;
    if (length == nullptr)
        return 4;
    const tag_ItemType type = CDecoder::ItemType(item);
    *format = type;
    *size = type == ITEM_L || type == ITEM_UNKNOWN ? 0 : CDecoder::DataSize(item);
    *length = CDecoder::ItemLength(item);
    return 0;
}

}  // extern "C"
