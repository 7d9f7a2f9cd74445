/*
 * Checks AES-GCM sealing and opening, and the source of random bytes, by their results alone.
 * Boxes are sealed under one fixed key, then opened again, compared or damaged. Failures are told
 * apart by status, so a wrong key size, a short box and a failed authentication each have their
 * own case.
 */
#include "HLVPlatform/Crypto/AesGcm.h"
#include "HLVPlatform/Crypto/SecureRandom.h"

#include <gtest/gtest.h>

namespace hlv::crypto {
namespace {

QByteArray testKey() {
    QByteArray key(32, '\0');
    // Byte i is i * 7 + 1, from 1 up to 218 at i = 31: all different, and none too large for a
    // byte.
    for (int i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(i * 7 + 1);
    return key;
}

TEST(AesGcm, SealedBoxIsNonceCiphertextTagAndOpensAgain) {
    for (const QByteArray& plaintext :
         {QByteArray(), QByteArray("a"), QByteArray(1000, 'x'), QByteArray("\0\1\2", 3)}) {
        const AesGcmResult sealed = aesGcmSeal(testKey(), plaintext);
        ASSERT_TRUE(sealed) << sealed.error.toStdString();
        // The 28 bytes are the 12-byte nonce and the 16-byte tag, so 1000 bytes of plaintext give
        // a box of 1028.
        EXPECT_EQ(sealed.data.size(), plaintext.size() + 28);
        const AesGcmResult opened = aesGcmOpen(testKey(), sealed.data);
        ASSERT_TRUE(opened) << opened.error.toStdString();
        EXPECT_EQ(opened.data, plaintext);
    }
}

TEST(AesGcm, EverySealUsesAFreshNonce) {
    const QByteArray a = aesGcmSeal(testKey(), "same").data;
    const QByteArray b = aesGcmSeal(testKey(), "same").data;
    EXPECT_NE(a.left(aesGcmNonceBytes), b.left(aesGcmNonceBytes));
    EXPECT_NE(a, b);
}

TEST(AesGcm, AnyChangedByteFailsAuthentication) {
    const QByteArray box = aesGcmSeal(testKey(), "private words").data;
    // The 13 bytes of text make a box of 41, and flipping one bit at each position covers nonce,
    // ciphertext and tag alike.
    for (qsizetype i = 0; i < box.size(); ++i) {
        QByteArray damaged = box;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        const AesGcmResult opened = aesGcmOpen(testKey(), damaged);
        EXPECT_EQ(opened.status, AesGcmResult::Status::authenticationFailed) << "byte " << i;
        EXPECT_TRUE(opened.data.isEmpty());
    }
    QByteArray otherKey = testKey();
    // The first key byte was 1, so this really is another key.
    otherKey[0] = 'z';
    EXPECT_EQ(aesGcmOpen(otherKey, box).status, AesGcmResult::Status::authenticationFailed);
}

TEST(AesGcm, RejectsShortBoxesAndWrongKeySizes) {
    // 27 is one byte less than the box of an empty plaintext.
    for (qsizetype length : {0, 1, 12, 27})
        EXPECT_EQ(aesGcmOpen(testKey(), QByteArray(length, 'a')).status, AesGcmResult::Status::boxTooShort)
            << length;
    // 16 and 24 are AES key lengths too, but only 32 is accepted here. The 40-byte box is long
    // enough, so the key size alone is at fault.
    for (qsizetype length : {0, 16, 24, 31, 33}) {
        EXPECT_EQ(aesGcmSeal(QByteArray(length, 'k'), "x").status, AesGcmResult::Status::invalidKeySize)
            << length;
        EXPECT_EQ(aesGcmOpen(QByteArray(length, 'k'), QByteArray(40, 'a')).status,
                  AesGcmResult::Status::invalidKeySize)
            << length;
    }
}

TEST(SecureRandom, GivesTheAskedLengthAndDiffers) {
    const auto a = secureRandomBytes(32);
    const auto b = secureRandomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32);
    EXPECT_NE(*a, *b);
    // Zero is a valid request that gives an empty array; a negative length gives no value.
    EXPECT_EQ(secureRandomBytes(0)->size(), 0);
    EXPECT_FALSE(secureRandomBytes(-1));
}

} // namespace
} // namespace hlv::crypto
