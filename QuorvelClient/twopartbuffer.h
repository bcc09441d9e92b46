#pragma once

// A byte view that makes two separate arrays look like one: the data part, then the key part. Owns neither array.
class TwoPartBuffer
{
public:
    // Throws std::invalid_argument("err param!") for a missing part or a negative length.
    TwoPartBuffer(unsigned char *first, int firstLength, unsigned char *second, int secondLength);

    int size() const { return m_firstLength + m_secondLength; }
    // Throws std::out_of_range("over flow!") for a position outside 0 to size() - 1.
    unsigned char &operator[](int position);

private:
    unsigned char *m_first;
    unsigned char *m_second;
    int m_firstLength;
    int m_secondLength;
};
