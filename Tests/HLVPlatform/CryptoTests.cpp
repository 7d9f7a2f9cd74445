#include "HLVPlatform/Crypto/AesGcm.h"
#include "HLVPlatform/Crypto/SecureRandom.h"
#include "HLVPlatform/Crypto/Sha256.h"

#include <gtest/gtest.h>

namespace hlv::crypto {
namespace {

QByteArray testKey() {
    QByteArray key(32, '\0');
    for (int i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(i * 7 + 1);
    return key;
}

TEST(AesGcm, SealedBoxIsNonceCiphertextTagAndOpensAgain) {
    for (const QByteArray& plaintext :
         {QByteArray(), QByteArray("a"), QByteArray(1000, 'x'), QByteArray("\0\1\2", 3)}) {
        const AesGcmResult sealed = aesGcmSeal(testKey(), plaintext);
        ASSERT_TRUE(sealed) << sealed.error.toStdString();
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
    for (qsizetype i = 0; i < box.size(); ++i) {
        QByteArray damaged = box;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        const AesGcmResult opened = aesGcmOpen(testKey(), damaged);
        EXPECT_EQ(opened.status, AesGcmResult::Status::authenticationFailed) << "byte " << i;
        EXPECT_TRUE(opened.data.isEmpty());
    }
    QByteArray otherKey = testKey();
    otherKey[0] = 'z';
    EXPECT_EQ(aesGcmOpen(otherKey, box).status, AesGcmResult::Status::authenticationFailed);
}

TEST(AesGcm, RejectsShortBoxesAndWrongKeySizes) {
    for (qsizetype length : {0, 1, 12, 27})
        EXPECT_EQ(aesGcmOpen(testKey(), QByteArray(length, 'a')).status, AesGcmResult::Status::boxTooShort)
            << length;
    for (qsizetype length : {0, 16, 24, 31, 33}) {
        EXPECT_EQ(aesGcmSeal(QByteArray(length, 'k'), "x").status, AesGcmResult::Status::invalidKeySize)
            << length;
        EXPECT_EQ(aesGcmOpen(QByteArray(length, 'k'), QByteArray(40, 'a')).status,
                  AesGcmResult::Status::invalidKeySize)
            << length;
    }
}

TEST(Sha256, KnownDigests) {
    struct Case {
        QByteArray input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sha256::hexHash(c.input), QLatin1String(c.hex));
}

TEST(Sha256, IncrementalEqualsWholeAndRestartsAfterFinish) {
    const QByteArray data(3 * 1048576 + 17, 'q');
    Sha256 hasher;
    for (qsizetype offset = 0; offset < data.size(); offset += 1048576)
        hasher.add(data.mid(offset, 1048576));
    EXPECT_EQ(hasher.finish(), Sha256::hash(data));
    hasher.add("abc");
    EXPECT_EQ(hasher.finish().toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecureRandom, GivesTheAskedLengthAndDiffers) {
    const auto a = secureRandomBytes(32);
    const auto b = secureRandomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(secureRandomBytes(0)->size(), 0);
    EXPECT_FALSE(secureRandomBytes(-1));
}

} // namespace
} // namespace hlv::crypto
