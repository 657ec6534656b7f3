# The marlevet launcher that runs the browser host stand-in.
add_dependencies(test_${name} marlevet)
