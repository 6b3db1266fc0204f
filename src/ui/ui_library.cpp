// Anchor source so the UI library always has one translation unit.
namespace kiv::ui { int ui_library_anchor = 0; }
