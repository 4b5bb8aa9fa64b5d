// The program's lines: printed on flux_messages at once, kept for later by
// a thread that works beside another, copied to the messages window.
#include "message.h"

#include <cstdarg>

FILE *flux_messages = stdout;
void (*copie_messages)(const char *texte, size_t n) = nullptr;

static thread_local std::string *messages_gardes = nullptr;

// The text of format and ap appended to *t; false when there is no room.
static bool formater(std::string *t, const char *format, va_list ap)
{
    va_list copie;
    va_copy(copie, ap);
    const int n = vsnprintf(nullptr, 0, format, copie);
    va_end(copie);
    const size_t debut = t->size(), k = n > 0 ? (size_t)n : 0;
    try {
        t->resize(debut + k + 1);
    } catch (...) {
        return false;
    }
    vsnprintf(&(*t)[debut], k + 1, format, ap);
    t->resize(debut + k);
    return true;
}

void vmessage(const char *format, va_list ap)
{
    std::string texte;
    if (messages_gardes != nullptr && formater(messages_gardes, format, ap))
        return;
    // Not kept (or no room to keep it: said now rather than lost).
    if (copie_messages != nullptr && formater(&texte, format, ap)) {
        fputs(texte.c_str(), flux_messages);
        fflush(flux_messages);
        copie_messages(texte.data(), texte.size());
    } else {
        vfprintf(flux_messages, format, ap);
        fflush(flux_messages);
    }
}

void message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vmessage(format, ap);
    va_end(ap);
}

void garder_messages(std::string *tampon)
{
    messages_gardes = tampon;
}
