! Writes a 4 x 3 x 2 REAL array A(i, j, k) = i + 10 j + 100 k through the
! Fortran entry points of fbridge, chunked in 2 x 3 x 1 chunks, named
! 'temperature', then reads its name back into a CHARACTER*4 between guard
! variables.  A C reader must then see dims [2, 3, 4] and
! data[k][j][i] = A(i+1, j+1, k+1).
program write_array
  use, intrinsic :: iso_c_binding, only: c_int32_t
  implicit none
  interface
    integer(c_int32_t) function sdend(id) bind(C, name='SDend')
      import :: c_int32_t
      integer(c_int32_t), value :: id
    end function
    integer(c_int32_t) function sdendaccess(id) bind(C, name='SDendaccess')
      import :: c_int32_t
      integer(c_int32_t), value :: id
    end function
  end interface
  integer, external :: sfstart, sfcreate, sfschnk, sfwchnk, sfginfo
  character(len=256) :: path
  integer :: fid, sid, status, i, j, k, ci, ck
  integer :: dims(3), chunk(3), origin(3), prm(5), rank, nt, nattrs, got_dims(3)
  real :: a(4, 3, 2), b(2, 3, 1)
  integer :: guard_before
  character(len=4) :: short_name
  integer :: guard_after

  call get_command_argument(1, path)
  do k = 1, 2
    do j = 1, 3
      do i = 1, 4
        a(i, j, k) = real(i + 10 * j + 100 * k)
      end do
    end do
  end do

  fid = sfstart(trim(path), 4)
  if (fid == -1) stop 1
  dims = (/ 4, 3, 2 /)
  sid = sfcreate(fid, 'temperature', 5, 3, dims)
  if (sid == -1) stop 2
  chunk = (/ 2, 3, 1 /)
  prm = 0
  prm(1) = 6
  status = sfschnk(sid, chunk, 4, prm)
  if (status /= 0) stop 3
  do ck = 0, 1
    do ci = 0, 1
      b(:, :, 1) = a(ci * 2 + 1:ci * 2 + 2, :, ck + 1)
      origin = (/ ci, 0, ck /)
      status = sfwchnk(sid, origin, b)
      if (status /= 0) stop 4
    end do
  end do

  guard_before = 12345
  guard_after = 54321
  status = sfginfo(sid, short_name, rank, got_dims, nt, nattrs)
  if (status /= 0) stop 5
  if (short_name /= 'temp') stop 6
  if (guard_before /= 12345 .or. guard_after /= 54321) stop 7
  if (rank /= 3 .or. any(got_dims /= dims) .or. nt /= 5) stop 8

  if (sdendaccess(sid) /= 0) stop 9
  if (sdend(fid) /= 0) stop 10
end program write_array
