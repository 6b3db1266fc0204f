// Anchor source so the test support library always has one translation unit.
namespace kiv::testsupport { int support_library_anchor = 0; }
