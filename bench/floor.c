/* The floor of every whole-process benchmark: the cheapest native process there is. */
int main(void) { return 0; }
