// A shared library that holds no bundle.
extern "C" int framework_api_plain() {
    return 1;
}
