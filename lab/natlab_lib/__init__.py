"""The NAT lab as a Python package: topology, profiles, programs, and the lab's commands."""
