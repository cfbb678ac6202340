// The one copy of the JSON types that json_instances.h declares.
#include "common/json_instances.h"

ORVEL_JSON_INSTANCES()
