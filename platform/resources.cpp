/*
 * Finds the program's built-in binary images by id and hands out their bytes without copying them.
 * FindResourceW returns the address of a table entry as an opaque handle, and LoadResource and
 * SizeofResource turn it back into the entry through EntryOf. KeyOf brings integer ids and texts
 * to one form, for types and names alike.
 */
#include "platform/resources.h"

#include <cwctype>
#include <string>

#include "platform/last_error.h"
#include "platform/modules.h"
#include "platform/win_errors.h"
#include "resources/default_images.h"

namespace {

// A name or type: an integer id below 64 K, else a text.
struct ResourceKey {
    bool isId = false;
    WORD id = 0;
    std::wstring text;  // upper case
};

ResourceKey KeyOf(LPCWSTR name) {
    ResourceKey key;
    const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(name);
    // MAKEINTRESOURCEW stores a 16-bit id in the pointer itself, so a value this small is a number
    // and must not be read as text.
    if (value < 0x10000) {
        key.isId = true;
        key.id = static_cast<WORD>(value);
        return key;
    }
    std::wstring text(name);
    // Six characters are "#" and five digits, enough for 65535. "#70000" fails the range check
    // below and "#12a" the digit check; both remain texts.
    if (text.size() > 1 && text.size() <= 6 && text[0] == L'#') {
        unsigned long id = 0;
        bool digits = true;
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] < L'0' || text[i] > L'9') digits = false;
            else id = id * 10 + static_cast<unsigned long>(text[i] - L'0');
        }
        if (digits && id < 0x10000) {
            key.isId = true;
            key.id = static_cast<WORD>(id);
            return key;
        }
    }
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    key.text = text;
    return key;
}

bool IsProgramModule(HMODULE module) { return module == nullptr || module == GetModuleHandleW(nullptr); }

bool IsBinaryType(const ResourceKey& type) { return !type.isId && type.text == L"BINARY"; }

// Compares addresses without reading through the handle, so a value that is not a table entry
// simply gives null.
const resources::BinaryResource* EntryOf(HRSRC resource) {
    for (const resources::BinaryResource& entry : resources::BinaryResources())
        if (reinterpret_cast<HRSRC>(const_cast<resources::BinaryResource*>(&entry)) == resource) return &entry;
    return nullptr;
}

}  // namespace

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    if (name == nullptr || type == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only the program's own module has resources; what LoadLibraryW gives
    // is a module without any.
    if (!IsProgramModule(module)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // The type is checked before the name, so an unknown type is reported as such whatever the
    // name is.
    if (!IsBinaryType(KeyOf(type))) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    const ResourceKey key = KeyOf(name);
    // Entries are matched by number only, so a text name that KeyOf could not turn into an id ends
    // as not found.
    if (key.isId)
        for (const resources::BinaryResource& entry : resources::BinaryResources())
            if (entry.id == key.id) return reinterpret_cast<HRSRC>(const_cast<resources::BinaryResource*>(&entry));
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
    const resources::BinaryResource* entry = IsProgramModule(module) ? EntryOf(resource) : nullptr;
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Points into the table itself; the caller owns nothing and has nothing to free.
    return const_cast<std::uint8_t*>(entry->bytes.data());
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
    const resources::BinaryResource* entry = IsProgramModule(module) ? EntryOf(resource) : nullptr;
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(entry->bytes.size());
}

// LoadResource has already returned the address of the bytes, so no further step is needed.
LPVOID LockResource(HGLOBAL data) { return data; }
