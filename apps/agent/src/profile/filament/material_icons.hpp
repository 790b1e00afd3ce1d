#pragma once
// The icons of filament presets: one 24x24 SVG per material family, and a generic one. A filament
// preset without an icon of its own is given its family's icon when the store opens.
#include <string_view>

namespace profile::filament {

// The filament type is trimmed and upper-cased, then matched against the family names (PLA,
// PETG, ABS, ASA, TPU, PA, PC, PVA, HIPS, PET, PP); anything else gives the generic icon.
std::string_view material_icon_svg(std::string_view filament_type);

// True when the text is exactly one of the icons above (only those are replaced automatically).
bool is_standard_material_icon(std::string_view svg);

}  // namespace profile::filament
