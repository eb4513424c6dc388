// A bundle that is only its resources.
int anyFolderBundle();
int anyFolderBundle() {
    return 1;
}
