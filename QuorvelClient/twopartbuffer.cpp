/*
 * Presents two caller-owned byte arrays as one indexable sequence, the first array's bytes before
 * the second's, and rejects null parts and negative lengths up front.
 */
#include "twopartbuffer.h"

#include <stdexcept>

TwoPartBuffer::TwoPartBuffer(unsigned char *first, int firstLength, unsigned char *second, int secondLength)
    : m_first(first)
    , m_second(second)
    , m_firstLength(firstLength)
    , m_secondLength(secondLength)
{
    if (!first || !second || firstLength < 0 || secondLength < 0)
        throw std::invalid_argument("err param!");
}

unsigned char &TwoPartBuffer::operator[](int position)
{
    if (position < 0 || position >= m_firstLength + m_secondLength)
        throw std::out_of_range("over flow!");
    // With lengths 4 and 3, position 5 reads m_second[1].
    return position < m_firstLength ? m_first[position] : m_second[position - m_firstLength];
}
