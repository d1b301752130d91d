// The precompiled GoogleTest header of the tests is built from this unit.
