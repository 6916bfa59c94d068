// Certificate list export: XLSX workbook, CSV or JSON, chosen by the file name.
#include <dlfcn.h>
#include <xlsxwriter.h>

#include <mutex>

#include <fmt/format.h>

#include "base/terminal.hpp"
#include "base/text.hpp"
#include "output/output.hpp"
#include "vault/vault.hpp"

namespace vault {

namespace {

// Cells are in the same order as the XLSX headers and the CSV header line. A missing common name
// becomes an empty cell.
std::vector<std::string> row_of(const VaultCertListEntry& e) {
    return {e.serial_number, e.common_name.value_or(""), e.not_before, e.not_after, e.status};
}

// libxlsxwriter (with minizip and zlib) serves only this export, so it is loaded when a workbook
// is first written rather than mapped and bound by every run.
struct Xlsx {
    decltype(&::workbook_new) workbook_new;
    decltype(&::lxw_workbook_free) workbook_free;
    decltype(&::workbook_validate_sheet_name) validate_sheet_name;
    decltype(&::workbook_add_worksheet) add_worksheet;
    decltype(&::workbook_add_format) add_format;
    decltype(&::format_set_bold) set_bold;
    decltype(&::worksheet_write_string) write_string;
    decltype(&::workbook_close) close;
    decltype(&::lxw_strerror) strerror;
};

// dlopen looks up exactly this name, including major version 4.
constexpr const char* kXlsxLibrary = "libxlsxwriter.so.4";

// Binds one function; remembers the first one the library lacks.
template <typename F>
void bind(void* lib, F& slot, const char* name, const char*& missing) {
    // The dlsym result is cast to the pointer type of the declared function. Only the first
    // missing name is kept, so the error names it.
    slot = reinterpret_cast<F>(::dlsym(lib, name));
    if (!slot && !missing) missing = name;
}

// The library's functions, or why it cannot be used; loaded once per process.
brenk::Result<const Xlsx*> xlsx() {
    // call_once makes concurrent first calls load the library once. A failure is remembered, and
    // later calls return the same error without trying again. The handle is never closed, so the
    // bound pointers stay valid for the whole process.
    static Xlsx api;
    static std::optional<std::string> failure;
    static std::once_flag once;
    std::call_once(once, [] {
        // RTLD_NOW resolves all of the library's symbols at load time, so a broken library fails
        // here rather than partway through writing a workbook.
        void* lib = ::dlopen(kXlsxLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = ::dlerror();
            failure = fmt::format("cannot load {}: {}", kXlsxLibrary, why ? why : "unknown error");
            return;
        }
        const char* missing = nullptr;
        bind(lib, api.workbook_new, "workbook_new", missing);
        bind(lib, api.workbook_free, "lxw_workbook_free", missing);
        bind(lib, api.validate_sheet_name, "workbook_validate_sheet_name", missing);
        bind(lib, api.add_worksheet, "workbook_add_worksheet", missing);
        bind(lib, api.add_format, "workbook_add_format", missing);
        bind(lib, api.set_bold, "format_set_bold", missing);
        bind(lib, api.write_string, "worksheet_write_string", missing);
        bind(lib, api.close, "workbook_close", missing);
        bind(lib, api.strerror, "lxw_strerror", missing);
        if (missing) failure = fmt::format("{} lacks {}", kXlsxLibrary, missing);
    });
    if (failure) return brenk::fail(*failure);
    return &api;
}

brenk::Result<void> export_xlsx(const std::vector<VaultCertListEntry>& entries, const std::string& path) {
    auto loaded = xlsx();
    if (!loaded) return brenk::failf("Failed to save Excel file: {}", loaded.error().message());
    const Xlsx& x = **loaded;
    lxw_workbook* wb = x.workbook_new(path.c_str());
    if (!wb) return brenk::failf("Failed to save Excel file: {}", "could not create the workbook");
    // The guard frees the workbook on any early return. Once saved is set, workbook_close owns the
    // workbook, and the guard does nothing whether the close succeeds or fails.
    struct Close {
        const Xlsx& x;
        lxw_workbook* wb;
        bool saved = false;
        ~Close() {
            if (!saved) x.workbook_free(wb);
        }
    } guard{x, wb};

    // The sheet name is checked before it is added, so an invalid name gives libxlsxwriter's
    // reason rather than just a null worksheet.
    if (lxw_error err = x.validate_sheet_name(wb, "Certificates"); err != LXW_NO_ERROR)
        return brenk::failf("Failed to set worksheet name: {}", x.strerror(err));
    lxw_worksheet* ws = x.add_worksheet(wb, "Certificates");
    if (!ws) return brenk::failf("Failed to set worksheet name: {}", "could not add the worksheet");
    lxw_format* bold = x.add_format(wb);
    x.set_bold(bold);

    static const char* const kHeaders[] = {"Serial Number", "Common Name", "Not Before", "Not After", "Status"};
    // Headers go in bold in row 0, and entries start at row 1, one row each across five columns.
    for (lxw_col_t c = 0; c < 5; ++c)
        if (lxw_error err = x.write_string(ws, 0, c, kHeaders[c], bold); err != LXW_NO_ERROR)
            return brenk::failf("Failed to write header: {}", x.strerror(err));
    lxw_row_t row = 1;
    for (const auto& e : entries) {
        auto cells = row_of(e);
        for (lxw_col_t c = 0; c < 5; ++c) {
            if (cells[c].empty()) continue;  // an empty text without format is no cell
            if (lxw_error err = x.write_string(ws, row, c, cells[c].c_str(), nullptr); err != LXW_NO_ERROR)
                return brenk::failf("Failed to write cell: {}", x.strerror(err));
        }
        ++row;
    }
    guard.saved = true;
    if (lxw_error err = x.close(wb); err != LXW_NO_ERROR)
        return brenk::failf("Failed to save Excel file: {}", x.strerror(err));
    return {};
}

}  // namespace

// A field starting with +, -, = or @ is quoted and prefixed with an apostrophe, so a spreadsheet
// reads it as text. For example, "=SUM(A1)" becomes "'=SUM(A1)" inside quotes. A comma, quote, CR
// or LF forces quoting, and quotes inside are doubled.
std::string csv_escape(std::string_view f) {
    auto doubled = [](std::string_view s) {
        std::string out;
        for (char c : s) {
            out += c;
            if (c == '"') out += '"';
        }
        return out;
    };
    if (!f.empty() && (f[0] == '+' || f[0] == '-' || f[0] == '=' || f[0] == '@')) return "\"'" + doubled(f) + "\"";
    if (f.find_first_of(",\"\n\r") != std::string_view::npos) return "\"" + doubled(f) + "\"";
    return std::string(f);
}

brenk::Result<void> export_cert_list(const std::vector<VaultCertListEntry>& entries, const std::string& path,
                                     term::Stream note) {
    // The suffix test is case-sensitive. Anything that is neither ".xlsx" nor ".csv", including
    // ".XLSX", is written as JSON.
    if (text::ends_with(path, ".xlsx")) {
        if (auto ok = export_xlsx(entries, path); !ok) return ok;
    } else if (text::ends_with(path, ".csv")) {
        std::string csv = "serial_number,common_name,not_before,not_after,status\n";
        for (const auto& e : entries) {
            auto cells = row_of(e);
            // A comma is placed before every cell except the first.
            for (std::size_t i = 0; i < cells.size(); ++i) csv += (i ? "," : "") + csv_escape(cells[i]);
            csv += "\n";
        }
        if (auto ok = write_plain(path, csv); !ok)
            return brenk::fail(std::move(ok.error()).context(fmt::format("Failed to write CSV file: {}", path)));
    } else {
        json list = json::array();
        for (const auto& e : entries) list.push_back(e.to_json());
        std::string text;
        try {
            // Indented by two spaces, with invalid UTF-8 replaced. The catch also covers any other
            // error the dump throws.
            text = list.dump(2, ' ', false, json::error_handler_t::replace);
        } catch (const std::exception& ex) {
            return brenk::fail(brenk::Error(ex.what()).context("Failed to serialize certificate list"));
        }
        if (auto ok = write_plain(path, text); !ok)
            return brenk::fail(std::move(ok.error()).context(fmt::format("Failed to write JSON file: {}", path)));
    }
    // Reported on the caller's stream only after the file was written without error.
    term::write(note, fmt::format("Certificate list exported to {}\n", term::escape_line(path)));
    return {};
}

}  // namespace vault
