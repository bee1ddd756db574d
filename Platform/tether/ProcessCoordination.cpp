// The shared-block functions are implemented here.
