/* The value of one hexadecimal digit, for the engine's readers of text. */
#ifndef KVO_ENGINE_MD_HEX_H
#define KVO_ENGINE_MD_HEX_H

/* 0..15, or -1 when ch is not a hexadecimal digit. */
static inline int md_hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

#endif
