# The launchers the tests run, and every deliverable for the installation test.
add_dependencies(test_${name} tovrassel marlevet deliverables)
