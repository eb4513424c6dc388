#ifndef CPPMICROSERVICES_FRAMEWORKCONFIG_H
#define CPPMICROSERVICES_FRAMEWORKCONFIG_H

#include "cppmicroservices/FrameworkExport.h"
#include "cppmicroservices/GlobalConfig.h"

#endif  // CPPMICROSERVICES_FRAMEWORKCONFIG_H
