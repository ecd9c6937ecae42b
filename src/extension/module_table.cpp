/*
 * Builds the module table at compile time by expanding each entry of modules.inc into a row of
 * name, kind and statement routine (nullptr when it has none), then serves lookups by binary
 * search and exposes every row as a span.
 */
#include "extension/module_table.h"

#include <algorithm>
#include <array>

namespace qm {

namespace {

using enum ModuleKind;
using namespace modules;

// Sorted by name: lookups use a binary search.
constexpr std::array kModules = {
#define QM_MODULE(name, kind, routine) ModuleRow{name, kind, routine},
#define QM_MODULE_WITHOUT_STATEMENTS(name, kind) ModuleRow{name, kind, nullptr},
#include "extension/modules.inc"
#undef QM_MODULE
#undef QM_MODULE_WITHOUT_STATEMENTS
};

// The strict less-than also rejects duplicate names, since equal neighbours fail it.
constexpr bool sorted_by_name() {
    for (size_t i = 1; i < kModules.size(); ++i) {
        if (!(kModules[i - 1].name < kModules[i].name)) return false;
    }
    return true;
}
static_assert(sorted_by_name(), "module table rows must stay in dotted-name order");

}  // namespace

const ModuleRow *find_module_row(std::string_view name) {
    auto it = std::lower_bound(kModules.begin(), kModules.end(), name,
                               [](const ModuleRow &row, std::string_view n) { return row.name < n; });
    // lower_bound lands on the first row not below the name, so a missing "a.b" between "a" and
    // "a.c" lands on "a.c" and the equality check turns it into nullptr.
    if (it == kModules.end() || it->name != name) return nullptr;
    return &*it;
}

std::span<const ModuleRow> module_rows() { return kModules; }

}  // namespace qm
