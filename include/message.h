// Messages and trace lines: the one place where the program's lines are
// printed, below every other module (the pool, the file layer, the cores).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// Where messages and trace lines go: standard output, unless the batch tool
// keeps standard output for image data.
extern FILE *flux_messages;

// Prints one message or trace line on flux_messages and flushes it, since
// other processes read the program's output while it runs.
void message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vmessage(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
// From garder_messages(&t) on, the calling thread's messages are appended
// to t instead, until garder_messages(nullptr): work done beside another
// thread's keeps its messages for their place in the output.
void garder_messages(std::string *tampon);

// When set, receives every text printed on flux_messages, after it is
// printed and on the thread that prints it (the window program's messages
// window); nothing that is only kept reaches it before it is printed.
extern void (*copie_messages)(const char *texte, size_t n);
