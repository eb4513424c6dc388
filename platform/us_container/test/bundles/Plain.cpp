// A plain library without bundle resources, as plug-in directories also hold.
extern "C" int usctest_plain_value() {
    return 42;
}
