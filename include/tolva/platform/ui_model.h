// Dialogs and property pages as models, with no toolkit: a container shows a
// dialog through its ITolvaSite and drives a page through ITolvaPropertyPage
// (or PropertyPageModel directly).
#pragma once

#include <tolva/export.h>
#include <tolva/platform/component.h>

#include <map>
#include <string>
#include <vector>

namespace Tolva::Platform {

struct DialogItem {
    int32_t kind = TOLVA_CONTROL_STATIC;
    int32_t id = -1;
    std::string text = {};
    int32_t resource = 0;
};

// A modal dialog (an about box): caption, place and size in dialog units, font, items.
struct DialogModel {
    std::string caption;
    int32_t x = 0, y = 0, cx = 0, cy = 0;
    std::string font_name;
    int32_t font_size = 8;
    std::vector<DialogItem> items = {};
};

// Shows the dialog on the site. Without a site nothing is shown and the
// result is S_FALSE; *result (when given) receives the closing button's id, or 0.
TOLVA_EXPORT HRESULT ShowDialogOn(ITolvaSite* site, const DialogModel& dialog, int32_t* result);

// How a field shows its property.
enum class FieldFormat {
    None,        // shows no property (labels, group boxes)
    Integer,     // signed decimal
    Text,        // 8-bit text in the process code page
    OneDecimal,  // "%.1f", read back as a decimal fraction
    Selection,   // a drop-down list: the property is the selected index
};

struct PageControlDesc {
    int32_t id = -1;
    int32_t kind = TOLVA_CONTROL_EDIT;
    std::string caption = {};  // label of an edit, caption of a group box
    DISPID property = DISPID_UNKNOWN;
    FieldFormat format = FieldFormat::None;
    std::vector<std::string> items = {};  // entries of a drop-down list
};

struct PageDesc {
    CLSID clsid{};
    std::string title;
    std::string help_file = {};
    std::string doc_string = {};
    TOLVA_SIZE size{};  // dialog units
    std::vector<PageControlDesc> controls = {};
    std::vector<int32_t> apply_order = {};  // control ids, in the order Apply puts them
};

// A page over the objects it was given (each answering IDispatch).
class TOLVA_EXPORT PropertyPageModel {
  public:
    explicit PropertyPageModel(const PageDesc& desc) : desc_(desc) {}
    const PageDesc& Desc() const noexcept { return desc_; }

    // Keeps the objects and loads every field from the first one's properties;
    // the page is clean afterwards. A property that cannot be read leaves its
    // field empty (selection 0).
    void SetObjects(std::vector<ComPtr<IDispatch>> objects);
    const std::vector<ComPtr<IDispatch>>& Objects() const noexcept { return objects_; }

    // Fields by control id; false for an id that is no field of this kind.
    bool FieldText(int32_t id, std::string* text) const;
    bool SetFieldText(int32_t id, const std::string& text);  // marks dirty
    bool Selection(int32_t id, int32_t* index) const;
    bool SetSelection(int32_t id, int32_t index);  // marks dirty; index within the list
    bool IsDirty() const noexcept { return dirty_; }

    // Puts every field of apply_order to every object, in that order; the
    // puts' results are ignored. Text that is no number puts 0. Clean afterwards.
    void Apply();

  private:
    const PageControlDesc* Control(int32_t id) const;

    const PageDesc& desc_;
    std::vector<ComPtr<IDispatch>> objects_;
    std::map<int32_t, std::string> texts_;
    std::map<int32_t, int32_t> selections_;
    bool dirty_ = false;
};

// A creatable page object (ITolvaPropertyPage) over the description, which
// must outlive it; for a module's class table.
TOLVA_EXPORT HRESULT CreatePropertyPage(const PageDesc& desc, const IID& iid, void** object);

}  // namespace Tolva::Platform
