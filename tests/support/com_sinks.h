// Recording counterparts of the component layer for tests: an event sink, a
// property-notification sink, a container site, a drawing surface, and a
// temporary class registry.
#pragma once

#include <tolva/platform/component.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/variant.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/wait.h"

namespace tolva_test {

using Tolva::Platform::ComPtr;
using Tolva::Platform::Object;
using Tolva::Platform::Variant;

// Records every call on the event interface (iid) it stands for: the DISPID
// and copies of the arguments in declaration order. on_call, when set, runs
// inside the call (to call back into the source).
class EventSink final : public Object<EventSink, IDispatch> {
  public:
    explicit EventSink(const IID& events) : events_(events) {}

    struct Call {
        DISPID id;
        std::vector<Variant> args;
    };

    std::function<void(const Call&)> on_call;

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_.size();
    }

    HRESULT QueryMore(const IID& riid, void** object) {
        if (!(riid == events_))
            return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, uint32_t, ITolvaTypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, OLECHAR**, uint32_t, uint32_t, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID id, const IID&, uint32_t, uint16_t, DISPPARAMS* params, VARIANT*,
                   EXCEPINFO*, uint32_t*) override {
        Call call{id, {}};
        for (uint32_t i = params->cArgs; i-- > 0;)
            call.args.emplace_back(params->rgvarg[i]);
        {
            std::lock_guard<std::mutex> hold(lock_);
            calls_.push_back(call);
        }
        if (on_call)
            on_call(call);
        return S_OK;
    }

  private:
    const IID events_;
    mutable std::mutex lock_;
    std::vector<Call> calls_;  // guarded by lock_
};

// Records OnRequestEdit and OnChanged; refuses edits of `refuse`.
class PropertySink final : public Object<PropertySink, IPropertyNotifySink> {
  public:
    DISPID refuse = DISPID_UNKNOWN;

    std::vector<std::string> Log() const {
        std::lock_guard<std::mutex> hold(lock_);
        return log_;
    }
    std::vector<DISPID> Changed() const {
        std::lock_guard<std::mutex> hold(lock_);
        return changed_;
    }

    HRESULT OnChanged(DISPID id) override {
        std::lock_guard<std::mutex> hold(lock_);
        log_.push_back("changed " + std::to_string(id));
        changed_.push_back(id);
        return S_OK;
    }
    HRESULT OnRequestEdit(DISPID id) override {
        std::lock_guard<std::mutex> hold(lock_);
        log_.push_back("request " + std::to_string(id));
        return id == refuse ? S_FALSE : S_OK;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> log_;  // guarded by lock_
    std::vector<DISPID> changed_;   // guarded by lock_
};

// A container site that records the dialogs it is asked to show and closes
// each with `close_with`.
class RecordingSite final : public Object<RecordingSite, ITolvaSite> {
  public:
    struct Shown {
        std::string caption;
        int32_t x, y, cx, cy;
        std::string font;
        int32_t font_size;
        std::vector<std::string> items;  // "kind id text|resource"
    };
    int32_t close_with = 1;
    std::vector<Shown> shown;

    HRESULT ShowDialog(const TOLVA_DIALOG* d, int32_t* result) override {
        Shown s{d->caption, d->x, d->y, d->cx, d->cy, d->fontName, d->fontSize, {}};
        for (uint32_t i = 0; i < d->itemCount; ++i) {
            const TOLVA_DIALOG_ITEM& item = d->items[i];
            s.items.push_back(std::to_string(item.kind) + " " + std::to_string(item.id) + " " +
                              (item.text ? item.text : std::to_string(item.resource)));
        }
        shown.push_back(s);
        *result = close_with;
        return S_OK;
    }
};

// A drawing surface that writes each call as a line of text.
class RecordingSurface final : public ITolvaDrawSurface {
  public:
    std::vector<std::string> calls;

    void FillBackground(const TOLVA_RECT* r) override { calls.push_back("fill " + Rect(r)); }
    void Rectangle(const TOLVA_RECT* r) override { calls.push_back("rectangle " + Rect(r)); }
    void Text(int32_t x, int32_t y, uint32_t align, const char* text) override {
        calls.push_back("text " + std::to_string(x) + "," + std::to_string(y) + " align " +
                        std::to_string(align) + " \"" + text + "\"");
    }
    void Icon(int32_t x, int32_t y, int32_t resource) override {
        calls.push_back("icon " + std::to_string(x) + "," + std::to_string(y) + " " +
                        std::to_string(resource));
    }

  private:
    static std::string Rect(const TOLVA_RECT* r) {
        return std::to_string(r->left) + "," + std::to_string(r->top) + "," +
               std::to_string(r->right) + "," + std::to_string(r->bottom);
    }
};

// The class registry in a temporary directory for the life of the object.
class TempRegistry {
  public:
    TempRegistry() : path_(dir_.path() + "/config/tolva/classes.reg") {
        TolvaPlatform_SetClassRegistryPath(path_.c_str());
    }
    ~TempRegistry() { TolvaPlatform_SetClassRegistryPath(nullptr); }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::string path_;
};

// The whole file, byte for byte ("" when it cannot be read).
inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A value of the class registry, or "<missing>".
inline std::string RegistryValue(const std::string& key, const std::string& name = "") {
    std::string value;
    return Tolva::Platform::ReadRegistryValue(key, name, &value) == S_OK ? value : "<missing>";
}

}  // namespace tolva_test
