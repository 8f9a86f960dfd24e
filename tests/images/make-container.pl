#!/usr/bin/perl
# Puts the image a group's maker builds into a container or wrapper, written
# from the published formats: perl make-container.pl IMAGE FORMAT GROUPDIR
# [OPTION=VALUE ...], the options passed to GROUPDIR's make-fixture.pl (or
# make-mfs.pl). FORMAT:
#   macbinary  MacBinary II: the image as the data fork of a file "disk.img"
#   binhex     BinHex 4.0: the same, as text; runs of a byte are run-length
#              coded, so that the decoder meets runs across its pieces
# The file is of type BINA, creator QVNE, unless creator=CODE is given.
use strict;
use warnings;
use File::Temp qw(tempfile);

my ($image, $format, $group, @opts) = @ARGV;
# The wrapped file's type and creator: creator=CODE among the options sets
# the creator (and is not passed on), so that a wrapper can carry a file of
# a format that is refused by name.
my ($type, $creator) = ('BINA', 'QVNE');
@opts = grep { /^creator=(.{4})$/ ? do { $creator = $1; 0 } : 1 } @opts;
my $maker = -e "$group/make-fixture.pl" ? "$group/make-fixture.pl" : "$group/make-mfs.pl";
my (undef, $inner) = tempfile(UNLINK => 1);
system('/usr/bin/perl', $maker, $inner, @opts) == 0 or die "$maker failed\n";
my $disk = do { local $/; open my $fh, '<:raw', $inner or die "$inner: $!"; <$fh> };

# CRC-16/XMODEM, as MacBinary II and BinHex 4.0 use it.
sub crc16 {
    my ($bytes) = @_;
    my $crc = 0;
    for my $b (unpack 'C*', $bytes) {
        $crc ^= $b << 8;
        for (1 .. 8) { $crc = $crc & 0x8000 ? (($crc << 1) ^ 0x1021) & 0xFFFF : ($crc << 1) & 0xFFFF; }
    }
    return $crc;
}

sub macbinary {
    my ($data, $rsrc) = @_;
    my $h = pack('C C a63 a4 a4 C C n n n C C N N N N n C', 0, 8, 'disk.img', $type, $creator, 0, 0,
                 0, 0, 0, 0, 0, length $data, length $rsrc, 0xB5A3E2C0, 0xB5A3E2C0, 0, 0);
    $h .= "\0" x (122 - length $h);
    $h .= pack('C C', 129, 129);
    $h .= pack('n n', crc16($h), 0);
    my $pad = sub { my $n = length $_[0]; return $_[0] . ("\0" x ((128 - $n % 128) % 128)); };
    return $h . $pad->($data) . $pad->($rsrc);
}

sub binhex {
    my ($data, $rsrc) = @_;
    my $name = 'disk.img';
    my $head = pack('C/a* C a4 a4 n N N', $name, 0, $type, $creator, 0, length $data, length $rsrc);
    my $bytes = join '', map { $_ . pack('n', crc16($_)) } $head, $data, $rsrc;
    # Run-length coding: a byte, then 0x90 and the run's whole length.
    my $rle = '';
    my @b = unpack 'C*', $bytes;
    for (my $i = 0; $i < @b;) {
        my $r = 1;
        $r++ while $i + $r < @b && $b[$i + $r] == $b[$i] && $r < 255;
        my $lit = $b[$i] == 0x90 ? "\x90\x00" : chr $b[$i];
        $rle .= $r >= 3 ? $lit . pack('C C', 0x90, $r) : $lit x $r;
        $i += $r;
    }
    my @alphabet = split //, '!"#$%&\'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr';
    my $chars = '';
    for (my $i = 0; $i < length $rle; $i += 3) {
        my @g = unpack 'C*', substr($rle, $i, 3);
        my $n = @g;
        push @g, 0 while @g < 3;
        my $v = ($g[0] << 16) | ($g[1] << 8) | $g[2];
        my @c = map { $alphabet[($v >> (18 - 6 * $_)) & 63] } 0 .. 3;
        $chars .= join '', @c[0 .. $n];
    }
    my $text = ":$chars:";
    $text =~ s/(.{64})/$1\n/g;
    return "(This file must be converted with BinHex 4.0)\n\n$text\n";
}

my %writers = (macbinary => \&macbinary, binhex => \&binhex);
my $writer = $writers{$format} or die "unknown format $format\n";
open my $out, '>:raw', $image or die "$image: $!";
print $out $writer->($disk, '');
close $out or die "$image: $!";
