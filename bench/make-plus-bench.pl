#!/usr/bin/perl
# Builds the benchmark's HFS Plus volume byte by byte, as TN1150 lays one
# out: perl make-plus-bench.pl IMAGE ENTRIES BIG_MIB [split]
# The root "Bench" holds the folder "Many" (16) of ENTRIES empty files
# f1 .. fENTRIES (with split: in its folders P1 and P2, half in each, as an
# HFS folder holds at most 65535) and the file "Big" (17) of BIG_MIB MiB in one extent,
# whose bytes are left for the caller to write: the script prints the byte
# of the image where they start. 4096-byte blocks and nodes; the catalog is
# a tree of as many levels as its records need.
use strict;
use warnings;

my ($image, $entries, $big_mib, $split) = @ARGV;
die "usage: make-plus-bench.pl IMAGE ENTRIES BIG_MIB [split]\n" unless defined $big_mib;
my $BS = 4096;
my $NODE = 4096;
my $DATE = 0xE0000000;

sub u16s { my ($s) = @_; return map { ord } split //, $s; }
sub pstr { my @u = @_; return pack('n n*', scalar @u, @u); }
sub fold { my ($u) = @_; return $u >= 0x41 && $u <= 0x5A ? $u + 32 : $u; }
sub extents_bytes {
    my @e = @_;
    return join '', map { pack('N N', @{ $e[$_] // [0, 0] }) } 0 .. 7;
}
sub fork_data {
    my ($size, @e) = @_;
    my $total = 0;
    $total += $_->[1] for @e;
    return pack('Q> N N', $size, 0, $total) . extents_bytes(@e);
}
sub bsd { my ($mode) = @_; return pack('N N C C n N', 0, 0, 0, 0, $mode, 0); }
sub file_record {
    my ($id, $size, @e) = @_;
    return pack('n n N N', 2, 0, 0, $id) . pack('N5', ($DATE) x 4, 0) . bsd(0100644)
        . pack('a4 a4 n n n n', 'BINA', '????', 0, 0, 0, 0) . ("\0" x 16) . pack('N N', 0, 0)
        . fork_data($size, @e) . fork_data(0);
}
sub folder_record {
    my ($id, $valence) = @_;
    return pack('n n N N', 1, 0, $valence, $id) . pack('N5', ($DATE) x 4, 0) . bsd(040755)
        . ("\0" x 32) . pack('N N', 0, 0);
}
sub thread_record { my ($type, $parent, @name) = @_; return pack('n n N', $type, 0, $parent) . pstr(@name); }

# Records as [sort key, key bytes, data bytes].
my @recs;
sub add {
    my ($parent, $name, $data) = @_;
    my @u = u16s($name);
    my $sort = pack('N n*', $parent, map { fold($_) } @u);
    push @recs, [$sort, pack('n N', 6 + 2 * @u, $parent) . pstr(@u), $data];
}

my $blocks_big = $big_mib * 256;
# Catalog nodes: leaves of about 14 file records each, with room to spare.
my $cat_nodes = int($entries / 12) + 64;
my $total = 2 + 1 + $cat_nodes + $blocks_big + 16;
my $bitmap_blocks = int(($total + 8 * $BS - 1) / (8 * $BS));
$total += $bitmap_blocks;
my $bitmap_at = 1;
my $ext_at = $bitmap_at + $bitmap_blocks;
my $cat_at = $ext_at + 1;
my $big_at = $cat_at + $cat_nodes;

add(1, 'Bench', folder_record(2, 2));
add(2, '', thread_record(3, 1, u16s('Bench')));
add(2, 'Big', file_record(17, $big_mib << 20, [$big_at, $blocks_big]));
add(17, '', thread_record(4, 2, u16s('Big')));
if ($split) {
    my $half = int($entries / 2);
    add(2, 'Many', folder_record(16, 2));
    add(16, '', thread_record(3, 2, u16s('Many')));
    for my $p (1, 2) {
        add(16, "P$p", folder_record(17 + $p, $half));
        add(17 + $p, '', thread_record(3, 16, u16s("P$p")));
        add(17 + $p, "f$_", file_record(100 + $_, 0)) for ($p - 1) * $half + 1 .. $p * $half;
    }
} else {
    add(2, 'Many', folder_record(16, $entries));
    add(16, '', thread_record(3, 2, u16s('Many')));
    add(16, "f$_", file_record(100 + $_, 0)) for 1 .. $entries;
}
@recs = sort { $a->[0] cmp $b->[0] } @recs;

sub node {
    my ($kind, $height, $flink, $blink, @records) = @_;
    my $n = pack('N N c C n n', $flink, $blink, $kind, $height, scalar @records, 0);
    my @off;
    for my $r (@records) { push @off, length $n; $n .= $r; }
    push @off, length $n;
    $n .= "\0" x ($NODE - length($n) - 2 * @off);
    $n .= pack('n', $_) for reverse @off;
    return $n;
}
sub fits { my ($bytes, $count) = @_; return 14 + $bytes + 2 * ($count + 1) <= $NODE; }

# Levels from the leaves up: each node's records, then its first key.
my @nodes;    # node number => bytes (filled once the links are known)
my $next = 1;
my @level = map { [$_->[1], $_->[1] . $_->[2]] } @recs;    # [key, record]
my ($height, $root, $first_leaf, $last_leaf) = (1, 0, 0, 0);
while (1) {
    my @groups = ([]);
    my $bytes = 0;
    for my $r (@level) {
        if (!fits($bytes + length $r->[1], @{ $groups[-1] } + 1)) { push @groups, []; $bytes = 0; }
        push @{ $groups[-1] }, $r;
        $bytes += length $r->[1];
    }
    my @numbers = map { $next + $_ } 0 .. $#groups;
    $next += @groups;
    for my $i (0 .. $#groups) {
        my $fl = $i < $#groups ? $numbers[$i + 1] : 0;
        my $bl = $i > 0 ? $numbers[$i - 1] : 0;
        $nodes[$numbers[$i]] = node($height == 1 ? -1 : 0, $height, $fl, $bl,
            map { $_->[1] } @{ $groups[$i] });
    }
    if ($height == 1) { ($first_leaf, $last_leaf) = ($numbers[0], $numbers[-1]); }
    if (@groups == 1) { $root = $numbers[0]; last; }
    @level = map { [$groups[$_][0][0], $groups[$_][0][0] . pack('N', $numbers[$_])] } 0 .. $#groups;
    $height++;
}
die "catalog needs $next nodes, has $cat_nodes\n" if $next > $cat_nodes;

sub header_node {
    my ($depth, $rootn, $leaves, $first, $last, $count, $used, $maxkey, $compare, $attrs) = @_;
    my $n = pack('N N c C n n', 0, 0, 1, 0, 3, 0);
    $n .= pack('n N N N N n n N N n N C C N', $depth, $rootn, $leaves, $first, $last, $NODE,
        $maxkey, $count, $count - $used, 0, $NODE, 0, $compare, $attrs) . ("\0" x 64);
    $n .= "\0" x 128;
    my $map = "\0" x ($NODE - 256);
    vec($map, ($_ & ~7) + 7 - ($_ & 7), 1) = 1 for 0 .. $used - 1;
    $n .= $map . ("\0" x 0);
    $n .= "\0" x ($NODE - length($n) - 8);
    $n .= pack('n4', $NODE - 8, 248, 120, 14);
    return $n;
}
die "too many catalog nodes for the header's map\n" if $cat_nodes > 8 * ($NODE - 256);

open(my $fh, '+>:raw', $image) or die "$image: $!\n";
sub put { my ($at, $bytes) = @_; sysseek($fh, $at, 0) or die; syswrite($fh, $bytes) == length $bytes or die "$image: $!\n"; }
truncate($fh, $total * $BS) or die "$image: $!\n";
put(($ext_at) * $BS, header_node(0, 0, 0, 0, 0, 1, 1, 10, 0, 2));
put($cat_at * $BS, header_node($height, $root, scalar @recs, $first_leaf, $last_leaf, $cat_nodes,
    $next, 516, 0xCF, 6));
put(($cat_at + $_) * $BS, $nodes[$_]) for 1 .. $next - 1;
my $used = $big_at + $blocks_big;
my $bitmap = "\0" x ($bitmap_blocks * $BS);
vec($bitmap, ($_ & ~7) + 7 - ($_ & 7), 1) = 1 for 0 .. $used - 1, $total - 1;
put($bitmap_at * $BS, $bitmap);
my $vh = pack('a2 n N a4 N', 'H+', 4, 1 << 8, '10.0', 0) . pack('N4', ($DATE) x 2, 0, $DATE)
    . pack('N N', $entries + 1, 1)
    . pack('N8', $BS, $total, $total - $used - 1, $used, $BS, $BS, 100 + $entries + 1, 1)
    . pack('Q>', 1) . ("\0" x 32)
    . fork_data($bitmap_blocks * $BS, [$bitmap_at, $bitmap_blocks])
    . fork_data($BS, [$ext_at, 1]) . fork_data($cat_nodes * $BS, [$cat_at, $cat_nodes])
    . fork_data(0) . fork_data(0);
put(1024, $vh);
put($total * $BS - 1024, $vh);
close $fh or die "$image: $!\n";
print $big_at * $BS, "\n";
