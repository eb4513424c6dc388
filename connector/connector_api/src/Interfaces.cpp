// Out-of-line virtual destructors: each interface's type information lives here only, so it is
// unique across every library loaded into the process.
