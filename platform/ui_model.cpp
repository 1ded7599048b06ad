/*
 * Builds dialogs and property pages for a host from plain descriptions. ShowDialogOn flattens a
 * DialogModel into the TOLVA_DIALOG structure the site draws, with its text pointers aimed into
 * the model's own strings. PropertyPageModel keeps an editable text or selection per formatted
 * control. SetObjects reads each property from the first object and formats it, the setters record
 * edits and mark the page dirty, and Apply parses the edits back and writes them to every object
 * in the page's apply order. PropertyPageObject puts the model behind ITolvaPropertyPage,
 * converting between BSTRs and code-page strings and mapping allocation failures to E_OUTOFMEMORY.
 */
#include <tolva/platform/persist.h>
#include <tolva/platform/ui_model.h>
#include <tolva/platform/variant.h>

#include <charconv>
#include <new>

namespace Tolva::Platform {

HRESULT ShowDialogOn(ITolvaSite* site, const DialogModel& dialog, int32_t* result) {
    // *result is zeroed first, so it reads 0 when there is no site or allocation fails. A missing
    // site returns S_FALSE, meaning nothing was shown.
    if (result != nullptr)
        *result = 0;
    if (site == nullptr)
        return S_FALSE;
    try {
        std::vector<TOLVA_DIALOG_ITEM> items;
        items.reserve(dialog.items.size());
        // Item text pointers point into the model's strings, so dialog must stay unchanged until
        // ShowDialog returns. Icon items pass no text.
        for (const DialogItem& i : dialog.items)
            items.push_back({i.kind, i.id, i.kind == TOLVA_CONTROL_ICON ? nullptr : i.text.c_str(),
                             i.resource});
        const TOLVA_DIALOG d{dialog.caption.c_str(),
                             dialog.x,
                             dialog.y,
                             dialog.cx,
                             dialog.cy,
                             dialog.font_name.c_str(),
                             dialog.font_size,
                             static_cast<uint32_t>(items.size()),
                             items.data()};
        int32_t closed = 0;
        const HRESULT hr = site->ShowDialog(&d, &closed);
        // The site's closing value is passed on even when hr reports failure.
        if (result != nullptr)
            *result = closed;
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- PropertyPageModel ----

namespace {

std::string IntegerText(int64_t value) {
    // 24 characters hold any int64 with its sign (at most 20), so to_chars cannot run out of room.
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

// Signed decimal after leading blanks; anything else reads as 0.
int32_t ParseInteger(const std::string& text) {
    // A leading plus is skipped by hand because from_chars accepts only a minus. Blank text,
    // non-numeric text and out-of-range values such as "3000000000" all give 0. Characters after
    // the digits are ignored, so " 12ab" gives 12.
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos)
        return 0;
    if (text[at] == '+')
        ++at;
    int32_t value = 0;
    const auto r = std::from_chars(text.data() + at, text.data() + text.size(), value);
    return r.ec == std::errc() ? value : 0;
}

// Follows the same rules as ParseInteger for a double: " +2.5x" gives 2.5 and an empty field gives
// 0.
double ParseFraction(const std::string& text) {
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos)
        return 0;
    if (text[at] == '+')
        ++at;
    double value = 0;
    const auto r = std::from_chars(text.data() + at, text.data() + text.size(), value);
    return r.ec == std::errc() ? value : 0;
}

}  // namespace

// Controls with format None are invisible to the model, so their ids never reach the edit or apply
// paths; the first formatted control with a matching id wins.
const PageControlDesc* PropertyPageModel::Control(int32_t id) const {
    for (const PageControlDesc& c : desc_.controls) {
        if (c.id == id && c.format != FieldFormat::None)
            return &c;
    }
    return nullptr;
}

// Replaces the edited objects and rebuilds every field from scratch. Each formatted control first
// gets an empty text or selection 0, then, if there are objects, its property is read from the
// first object only. A property that cannot be read or converted keeps that default. Reloading
// clears the dirty flag.
void PropertyPageModel::SetObjects(std::vector<ComPtr<IDispatch>> objects) {
    objects_ = std::move(objects);
    texts_.clear();
    selections_.clear();
    for (const PageControlDesc& c : desc_.controls) {
        if (c.format == FieldFormat::None)
            continue;
        if (c.format == FieldFormat::Selection)
            selections_[c.id] = 0;
        else
            texts_[c.id] = {};
        if (objects_.empty())
            continue;
        Variant value;
        if (FAILED(GetProperty(objects_.front().get(), c.property, &value)))
            continue;
        Variant converted;
        switch (c.format) {
            case FieldFormat::Integer:
                // Integer fields convert the value to VT_I4 and show it in decimal.
                if (SUCCEEDED(TolvaPlatform_VariantChangeType(&converted, &value, 0, VT_I4)))
                    texts_[c.id] = IntegerText(converted.lVal);
                break;
            case FieldFormat::OneDecimal:
                // One-decimal fields show the double with exactly one digit after the point, e.g.
                // 3.14159 shows as "3.1". A formatting failure gives an empty field.
                if (SUCCEEDED(TolvaPlatform_VariantChangeType(&converted, &value, 0, VT_R8))) {
                    char text[64];
                    const auto r = std::to_chars(text, text + sizeof text, converted.dblVal,
                                                 std::chars_format::fixed, 1);
                    texts_[c.id] = r.ec == std::errc() ? std::string(text, r.ptr) : "";
                }
                break;
            case FieldFormat::Text:
                // Text fields take the property only if it already is a string; any other type
                // leaves the field empty instead of being converted.
                if (value.vt == VT_BSTR)
                    texts_[c.id] = BstrToCodePage(value.bstrVal);
                break;
            case FieldFormat::Selection:
                if (SUCCEEDED(TolvaPlatform_VariantChangeType(&converted, &value, 0, VT_I4)))
                    selections_[c.id] = converted.lVal;
                break;
            case FieldFormat::None:
                break;
        }
    }
    dirty_ = false;
}

// Only fields with a text entry answer; selection controls and unknown ids return false.
bool PropertyPageModel::FieldText(int32_t id, std::string* text) const {
    auto it = texts_.find(id);
    if (it == texts_.end() || text == nullptr)
        return false;
    *text = it->second;
    return true;
}

// Only ids created by SetObjects can be edited. Any accepted edit marks the page dirty, even if
// the text is unchanged.
bool PropertyPageModel::SetFieldText(int32_t id, const std::string& text) {
    auto it = texts_.find(id);
    if (it == texts_.end())
        return false;
    it->second = text;
    dirty_ = true;
    return true;
}

bool PropertyPageModel::Selection(int32_t id, int32_t* index) const {
    auto it = selections_.find(id);
    if (it == selections_.end() || index == nullptr)
        return false;
    *index = it->second;
    return true;
}

bool PropertyPageModel::SetSelection(int32_t id, int32_t index) {
    auto it = selections_.find(id);
    // The index must lie within the control's list items. With three items, 0 to 2 are accepted,
    // and 3 is refused without touching any state.
    const PageControlDesc* c = Control(id);
    if (it == selections_.end() || c == nullptr || index < 0 ||
        static_cast<size_t>(index) >= c->items.size())
        return false;
    it->second = index;
    dirty_ = true;
    return true;
}

void PropertyPageModel::Apply() {
    // Fields are written in desc_.apply_order, not in control order, and ids without a formatted
    // control are skipped. Each value is built once and put to every object; a failed put does not
    // stop the loop, and the page is clean afterwards either way.
    for (int32_t id : desc_.apply_order) {
        const PageControlDesc* c = Control(id);
        if (c == nullptr)
            continue;
        Variant value;
        switch (c->format) {
            case FieldFormat::Integer:
                // Text is parsed only at apply time, so an unreadable entry is written as 0 rather
                // than refused when edited.
                value = Variant::I4(ParseInteger(texts_[id]));
                break;
            case FieldFormat::OneDecimal:
                value = Variant::R8(ParseFraction(texts_[id]));
                break;
            case FieldFormat::Text:
                value = Variant::CodePageString(texts_[id]);
                break;
            case FieldFormat::Selection:
                value = Variant::I4(selections_[id]);
                break;
            case FieldFormat::None:
                continue;
        }
        for (const ComPtr<IDispatch>& object : objects_)
            PutProperty(object.get(), c->property, value);
    }
    dirty_ = false;
}

// ---- The page object ----

namespace {

HRESULT NewBstr(const std::string& text, BSTR* out) {
    *out = TolvaPlatform_BstrFromCodePage(text.data(), static_cast<uint32_t>(text.size()));
    // A null BSTR is reported as out of memory.
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

class PropertyPageObject final : public Object<PropertyPageObject, ITolvaPropertyPage> {
  public:
    explicit PropertyPageObject(const PageDesc& desc) : model_(desc) {}

    // Every object must be non-null and support IDispatch. On the first failure the method returns
    // before touching the model, so the previous objects stay in place.
    HRESULT SetObjects(uint32_t count, IUnknown* const* objects) override {
        if (count > 0 && objects == nullptr)
            return E_POINTER;
        try {
            std::vector<ComPtr<IDispatch>> dispatch;
            for (uint32_t i = 0; i < count; ++i) {
                if (objects[i] == nullptr)
                    return E_POINTER;
                ComPtr<IDispatch> d = ComPtr<IUnknown>(objects[i]).As<IDispatch>();
                if (!d)
                    return E_NOINTERFACE;
                dispatch.push_back(std::move(d));
            }
            model_.SetObjects(std::move(dispatch));
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT GetPageInfo(TOLVA_PAGEINFO* info) override {
        if (info == nullptr)
            return E_POINTER;
        *info = {};
        const PageDesc& d = model_.Desc();
        info->size = d.size;
        // The three strings are made in order and stop at the first failure. The strings already
        // made are then freed before the structure is reset.
        if (FAILED(NewBstr(d.title, &info->title)) ||
            FAILED(NewBstr(d.help_file, &info->helpFile)) ||
            FAILED(NewBstr(d.doc_string, &info->docString))) {
            TolvaPlatform_SysFreeString(info->title);
            TolvaPlatform_SysFreeString(info->helpFile);
            *info = {};
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT GetControlCount(uint32_t* count) override {
        if (count == nullptr)
            return E_POINTER;
        *count = static_cast<uint32_t>(model_.Desc().controls.size());
        return S_OK;
    }

    HRESULT GetControl(uint32_t index, TOLVA_PAGECONTROL* control) override {
        if (control == nullptr)
            return E_POINTER;
        *control = {};
        // Indexes here are positions in the whole control list, including controls with format
        // None, unlike the id-based methods, which see only formatted controls.
        if (index >= model_.Desc().controls.size())
            return E_INVALIDARG;
        const PageControlDesc& c = model_.Desc().controls[index];
        control->id = c.id;
        control->kind = c.kind;
        control->property = c.property;
        control->itemCount = static_cast<uint32_t>(c.items.size());
        return NewBstr(c.caption, &control->caption);
    }

    HRESULT GetListItem(int32_t id, uint32_t index, BSTR* text) override {
        if (text == nullptr)
            return E_POINTER;
        *text = nullptr;
        for (const PageControlDesc& c : model_.Desc().controls) {
            // A control answers only if its id matches and the index is within its items;
            // otherwise E_INVALIDARG is returned.
            if (c.id == id && index < c.items.size())
                return NewBstr(c.items[index], text);
        }
        return E_INVALIDARG;
    }

    HRESULT GetFieldText(int32_t id, BSTR* text) override {
        if (text == nullptr)
            return E_POINTER;
        *text = nullptr;
        std::string value;
        if (!model_.FieldText(id, &value))
            return E_INVALIDARG;
        return NewBstr(value, text);
    }

    HRESULT SetFieldText(int32_t id, BSTR text) override {
        try {
            // Converting the BSTR may throw std::bad_alloc, which the catch turns into
            // E_OUTOFMEMORY.
            return model_.SetFieldText(id, BstrToCodePage(text)) ? S_OK : E_INVALIDARG;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT GetSelection(int32_t id, int32_t* index) override {
        if (index == nullptr)
            return E_POINTER;
        return model_.Selection(id, index) ? S_OK : E_INVALIDARG;
    }

    HRESULT SetSelection(int32_t id, int32_t index) override {
        return model_.SetSelection(id, index) ? S_OK : E_INVALIDARG;
    }

    // S_OK means there are unapplied edits; S_FALSE means there are none.
    HRESULT IsPageDirty() override { return model_.IsDirty() ? S_OK : S_FALSE; }

    HRESULT Apply() override {
        try {
            model_.Apply();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

  private:
    PropertyPageModel model_;
};

}  // namespace

HRESULT CreatePropertyPage(const PageDesc& desc, const IID& iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    try {
        // The new object is reached only through QueryInterface, so an unsupported iid gives that
        // call's error.
        return MakeObject<PropertyPageObject>(desc)->QueryInterface(iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace Tolva::Platform
