#include "support/test_paths.h"

namespace velmo::testing {

const char* velmo_binary_path() {
    return VELMO_BINARY_PATH;
}

const char* origin_script_path() {
    return VELMO_ORIGIN_SCRIPT_PATH;
}

}  // namespace velmo::testing
