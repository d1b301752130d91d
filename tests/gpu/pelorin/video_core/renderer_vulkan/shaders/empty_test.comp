#version 450
// No resources: only the push block is bound.
layout(local_size_x = 1) in;
void main() {}
