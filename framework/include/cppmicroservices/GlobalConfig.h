#ifndef CPPMICROSERVICES_GLOBALCONFIG_H
#define CPPMICROSERVICES_GLOBALCONFIG_H

// Symbol visibility for bundles and the framework library (GCC and clang on Linux).
#define US_HAVE_VISIBILITY_ATTRIBUTE
#define US_ABI_EXPORT __attribute__((visibility("default")))
#define US_ABI_IMPORT __attribute__((visibility("default")))
#define US_ABI_LOCAL __attribute__((visibility("hidden")))

#define US_STR_(x) #x
#define US_STR(x) US_STR_(x)
#define US_CONCAT_(a, b) a##b
#define US_CONCAT(a, b) US_CONCAT_(a, b)

// Names of the per-bundle context holder and of the export the framework calls to fill it.
#define US_CTX_INS(bundle_name) US_CONCAT(_us_bundle_context_instance_, bundle_name)
#define US_SET_CTX_FUNC(bundle_name) US_CONCAT(_us_set_bundle_context_instance_, bundle_name)
#define US_CREATE_ACTIVATOR_PREFIX _us_create_activator_
#define US_DESTROY_ACTIVATOR_PREFIX _us_destroy_activator_
#define US_CREATE_ACTIVATOR_FUNC(bsn) US_CONCAT(US_CREATE_ACTIVATOR_PREFIX, bsn)
#define US_DESTROY_ACTIVATOR_FUNC(bsn) US_CONCAT(US_DESTROY_ACTIVATOR_PREFIX, bsn)

// Windows-only in the original framework; kept so portable code compiles.
#define US_MSVC_PUSH_DISABLE_WARNING(wn)
#define US_MSVC_DISABLE_WARNING(wn)
#define US_MSVC_POP_WARNING

#endif  // CPPMICROSERVICES_GLOBALCONFIG_H
