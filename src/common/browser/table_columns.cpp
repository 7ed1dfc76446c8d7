/*
 * Publishes the script text js::table_columns under the name TABLE_COLUMNS_JS.
 */
#include "common/browser/table_columns.hpp"

#include "common/browser/js.hpp"

namespace vellumgrid::common::browser {

const char* const TABLE_COLUMNS_JS = js::table_columns;

}  // namespace vellumgrid::common::browser
