// Keeps the support library non-empty.
namespace lumaweld_test_support_anchor {}
