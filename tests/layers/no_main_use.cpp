// Linked with the whole of one layer's library (every member, used or not)
// and the layers below it: the link fails when any code of the layer calls
// into a higher layer.
int main() { return 0; }
